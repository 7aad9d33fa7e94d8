/*
 * Appends timestamped, tagged, masked lines to a log file and rotates it into numbered copies once
 * it grows past the size limit. Each Write stats the path under the lock and reopens when the file
 * is gone, was rotated or was replaced (different device or inode), so a move or deletion by
 * another process is picked up on the next line. Write never throws.
 */
#include "output/encoder/rolling_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/encoder/app_folders.h"
#include "output/encoder/log_mask.h"
#include "output/encoder/name_pattern.h"

namespace brenic::engine::output::ffmpeg {

namespace {

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A file in the root keeps "/" as its folder and a bare name uses ".": /var/x.log gives /var,
  // /x.log gives /.
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Empty or whitespace-only text writes nothing.
bool Blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Local wall-clock time, milliseconds truncated.
std::string Stamp() { return FormatNamePatternNow("{0:HH:mm:ss.fff}"); }

}  // namespace

RollingLog::RollingLog(std::string path, int64_t max_bytes)
    : path_(std::move(path)), folder_(FolderOf(path_)), max_bytes_(max_bytes) {}

std::string RollingLog::DefaultPath() { return AppDataFolder() + "/logs/ffmpeg.log"; }

void RollingLog::Write(std::string_view tag, std::string_view text) noexcept {
  if (Blank(text)) return;
  try {
    std::string line = Stamp();
    line += " [";
    line += tag;
    line += "] ";
    line += LogMask::Mask(text);
    line += '\n';
    // The line is built before locking, so formatting and masking don't hold up other writers.
    std::lock_guard lock(mu_);
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Size is checked before writing, so the file can pass max_bytes by up to one line before it
    // rotates.
    const bool over = exists && st.st_size > max_bytes_;
    if (over) Rotate();
    // After Rotate the descriptor still points at the renamed file, so over forces a reopen.
    const bool open_here = exists && !over && fd_ && st.st_dev == dev_ && st.st_ino == ino_;
    if (!open_here && !Open()) return;
    // A failed or short write is ignored; the log never reports errors.
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), line.data(), line.size());
  } catch (...) {
    // Out of memory while building the line: the line is lost, the caller never learns of it.
  }
}

bool RollingLog::Open() noexcept {
  // The old descriptor is closed first, so a failed open leaves the log closed and the next Write
  // tries again.
  fd_.Reset();
  if (!EnsurePrivateFolder(folder_)) return false;
  // O_APPEND puts each write at the end even when another process also appends; 0600 keeps a new
  // file private.
  platform::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || fstat(fd.Get(), &st) != 0) return false;
  fd_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

void RollingLog::Rotate() noexcept {
  // Renames from the highest number down so each copy moves into a freed slot: for kKeep of 3, .2
  // goes to .3 over the oldest, .1 to .2, then the live file to .1.
  for (int n = kKeep - 1; n >= 1; --n) {
    const std::string from = path_ + "." + std::to_string(n);
    ::rename(from.c_str(), (path_ + "." + std::to_string(n + 1)).c_str());  // ENOENT is fine
  }
  ::rename(path_.c_str(), (path_ + ".1").c_str());
}

}  // namespace brenic::engine::output::ffmpeg
