/*
 * Holds encoder chunks in keyframe groups behind one mutex. Offer starts a group at each key
 * chunk, appends other chunks to the newest group and trims old groups by time window and byte
 * cap. Save copies the chosen chunk pointers under the lock, then writes them outside it through
 * WriteChunks to an exclusively created part file and renames it. A second mutex guards the list
 * of paths being saved. Dropped groups are moved into locals so their memory is freed after the
 * lock is released.
 */
#include "output/encoder/replay_buffer.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/base/numbers.h"

namespace brenic::engine::output::ffmpeg {
namespace {

// Wraps an errno-style code with the action and the path, so the caller's message names the file.
[[noreturn]] void Fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// Shared by all buffers, so part names made by concurrent saves stay distinct.
std::atomic<uint64_t> part_counter{0};

}  // namespace

ReplayBuffer::ReplayBuffer(double seconds, int64_t max_bytes, std::shared_ptr<platform::ITimeSource> time)
    : time_(std::move(time)), max_bytes_(max_bytes) {
  // Goes through SetSeconds so the constructor's value is clamped like any later one.
  SetSeconds(seconds);
}

ReplayBuffer::~ReplayBuffer() = default;

double ReplayBuffer::Seconds() const {
  std::lock_guard lock(mu_);
  return seconds_;
}

void ReplayBuffer::SetSeconds(double seconds) {
  std::lock_guard lock(mu_);
  // !(seconds >= kMinSeconds) is true for NaN as well as small values: 2 gives 5, 400 gives 300,
  // 60 stays 60.
  seconds_ = !(seconds >= kMinSeconds) ? kMinSeconds : seconds > kMaxSeconds ? kMaxSeconds : seconds;
}

int64_t ReplayBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

double ReplayBuffer::Available() const {
  // The clock is read under the lock, so it is never older than the newest group's start.
  std::lock_guard lock(mu_);
  if (groups_.empty()) return 0;
  const int64_t now = time_ ? time_->Now() : platform::SystemTimeSource().Now();
  // Oldest group at 10e9 ns and now at 40e9 gives 30 s; this can exceed the window, since only
  // Offer trims.
  return static_cast<double>(now - groups_.front().start) / 1e9;
}

void ReplayBuffer::Reset() {
  std::deque<Group> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(groups_);
    bytes_ = 0;
  }
  // dropped (maybe hundreds of MiB) is freed here, outside the lock.
}

void ReplayBuffer::Offer(const EncoderChunk& chunk, int64_t now_ns) {
  // A chunk without bytes is ignored, even a key chunk.
  if (!chunk.Bytes) return;
  std::vector<Group> dropped;
  {
    std::lock_guard lock(mu_);
    // A key chunk opens a new group stamped with its arrival; any other chunk joins the newest
    // group.
    if (chunk.Key) groups_.push_back(Group{{}, now_ns, 0});
    if (groups_.empty()) return;
    Group& newest = groups_.back();
    newest.chunks.push_back(chunk.Bytes);
    const int64_t size = static_cast<int64_t>(chunk.Bytes->size());
    newest.bytes += size;
    bytes_ += size;
    const int64_t window = platform::ToInt64(seconds_ * 1e9);
    while (groups_.size() > 1) {
      // The oldest group goes only when the second one alone spans the window: window 30 s, now
      // 100 s, groups at 60, 68 and 90 s; 100-68 = 32 drops the 60 s group, then 100-90 = 10
      // stops.
      const bool covered = now_ns - groups_[1].start >= window;
      // The byte cap drops groups whatever their age but never the last one, so a single group
      // larger than the cap is kept.
      if (!covered && bytes_ <= max_bytes_) break;
      bytes_ -= groups_.front().bytes;
      dropped.push_back(std::move(groups_.front()));
      groups_.pop_front();
    }
  }
}

std::optional<ReplayBuffer::Clip> ReplayBuffer::Save(const std::string& path, double seconds) {
  std::vector<Bytes_> chunks;
  Clip clip;
  {
    std::lock_guard lock(mu_);
    // Returns before anything touches the folder or the busy list.
    if (groups_.empty()) return std::nullopt;
    const int64_t now = time_ ? time_->Now() : platform::SystemTimeSource().Now();
    // The from time is now minus the wanted span, e.g. now 100 s and 10 s wanted gives 90 s.
    const double wanted = !(seconds >= kMinSaveSeconds) ? kMinSaveSeconds : seconds;  // NaN -> 0.5
    const int64_t from = now - platform::ToInt64(wanted * 1e9);  // saturates; now is positive
    size_t first = 0;
    // Scans newest to oldest for the latest group starting at or before from; if none does, first
    // stays 0 and the clip is the whole buffer, shorter than asked.
    for (size_t i = groups_.size(); i-- > 0;) {
      if (groups_[i].start <= from) {
        first = i;
        break;
      }
    }
    const int64_t start = groups_[first].start;
    // With from at 90 s, a group starting at 85 s and now at 100 s: Offset 5, Seconds 15. When the
    // buffer is shorter than asked, from precedes start and Offset is 0.
    clip.Offset = std::max(0.0, static_cast<double>(from - start) / 1e9);
    clip.Seconds = static_cast<double>(now - start) / 1e9;
    for (size_t i = first; i < groups_.size(); ++i) {
      // Only the shared pointers are copied; the bytes stay alive even if Offer drops their group
      // during the write.
      chunks.insert(chunks.end(), groups_[i].chunks.begin(), groups_[i].chunks.end());
    }
  }

  {
    std::lock_guard lock(busy_mu_);
    // Checked after the chunks are picked; a busy path throws EBUSY and leaves the other save's
    // file alone.
    if (std::find(busy_.begin(), busy_.end(), path) != busy_.end()) Fail(EBUSY, "replay save in progress:", path);
    busy_.push_back(path);
  }
  // Removes the path from busy_ on every exit, including each throw below; path outlives the
  // guard.
  struct Release {
    ReplayBuffer& self;
    const std::string& path;
    ~Release() {
      std::lock_guard lock(self.busy_mu_);
      self.busy_.erase(std::find(self.busy_.begin(), self.busy_.end(), path));
    }
  } release{*this, path};

  std::string part;
  bool created = false;
  try {
    // absolute() gives a relative path a concrete parent, the current folder for a bare file name.
    const std::filesystem::path parent = std::filesystem::absolute(path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) Fail(ec.value(), "cannot create folder for", path);
    // A name of this save's own, made fresh: whatever lies in the folder (a link, a FIFO, a
    // leftover) is stepped over, never followed, truncated or waited on.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      // Numbers start at 1: a path clip.ts gives clip.ts.1.part, then clip.ts.2.part on the next
      // try.
      part = path + "." + std::to_string(part_counter.fetch_add(1) + 1) + ".part";
      fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      // Only EEXIST tries the next number; any other error stops at once, and 100 taken names also
      // end in failure.
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) Fail(errno, "cannot write", path);
    // From here a failure must remove the part file, which the flag records.
    created = true;
    try {
      WriteChunks(fd, chunks);
    } catch (const std::system_error& e) {
      ::close(fd);
      // Rethrown with the path in the message and the original error code.
      Fail(e.code().value(), "cannot write", path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // A close error can mean data never reached the disk, so the save fails.
    if (::close(fd) != 0) Fail(errno, "cannot write", path);
    if (::rename(part.c_str(), path.c_str()) != 0) Fail(errno, "cannot replace", path);
  } catch (...) {
    if (created) ::unlink(part.c_str());  // a full disk would otherwise keep it
    throw;
  }
  return clip;
}

void ReplayBuffer::WriteChunks(int fd, std::span<const Bytes_> chunks) {
  std::vector<iovec> iov;
  // Chunks go out in batches of at most IOV_MAX iovecs, the most one writev call accepts.
  iov.reserve(std::min<size_t>(chunks.size(), IOV_MAX));
  size_t next = 0;
  while (next < chunks.size()) {
    iov.clear();
    for (; next < chunks.size() && iov.size() < IOV_MAX; ++next) {
      if (chunks[next]->empty()) continue;
      iov.push_back({const_cast<uint8_t*>(chunks[next]->data()), chunks[next]->size()});
    }
    size_t at = 0;
    while (at < iov.size()) {
      const ssize_t n = ::writev(fd, iov.data() + at, static_cast<int>(iov.size() - at));
      if (n < 0) {
        // An interrupted writev is retried with the same remaining iovecs.
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "writev");
      }
      // Skip what went out; a partial write leaves a partly written iovec at `at`.
      size_t done = static_cast<size_t>(n);
      while (at < iov.size() && done >= iov[at].iov_len) done -= iov[at++].iov_len;
      if (at < iov.size()) {
        // Iovecs of 100 and 200 bytes with n = 150: the first is skipped, done is 50, and the
        // second now starts 50 bytes in with 150 left.
        iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + done;
        iov[at].iov_len -= done;
      }
    }
  }
}

}  // namespace brenic::engine::output::ffmpeg
