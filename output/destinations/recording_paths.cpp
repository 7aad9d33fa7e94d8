/*
 * Turns an output's spec into file paths and checks them against the file system. Client-given
 * folders and names are checked for an absolute root, control bytes and "." or ".." parts. A
 * part's path is built from the spec's stem, a "-pN" suffix, an optional "-%03d" and the
 * container. For segmented entries, SplitPattern and ForEachSegment find the segment files by
 * listing the pattern's folder and matching the literal text around "%03d" with only digits
 * between; a single file is simply stat'ed. File system calls report errors through
 * std::error_code, so a failed look becomes a result value, not an exception.
 */
#include "output/destinations/recording_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "output/destinations/output_error.h"
#include "platform/base/ascii.h"

namespace brenic::engine::output::ffmpeg {

namespace fs = std::filesystem;

namespace {

// Bytes below 0x20 and DEL count; the cast to unsigned char keeps UTF-8 bytes (0x80 and up) from
// reading as negative, so they pass.
bool HasControl(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// A "." or ".." between slashes (or at either end).
bool HasDotComponent(std::string_view path) {
  // start may reach size, so the empty part after a trailing slash is checked too; "/a/../b"
  // yields "", "a" and then "..", which ends the search with true.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// Zero or a negative count means one file without segments.
bool Segmented(const OutputSpec& spec) { return spec.SegmentMinutes >= 1; }

// The base without a container extension it already carries.
std::string Stem(const OutputSpec& spec) {
  // Only the last four bytes are compared, case-insensitively, and at most one extension goes:
  // "show.MP4" becomes "show", "a.mp4.mkv" becomes "a.mp4".
  std::string base = spec.FileBase.value_or("");
  for (const char* ext : {".mp4", ".mkv", ".mov"}) {
    if (base.size() >= 4 && platform::EqualsIgnoreCase(std::string_view(base).substr(base.size() - 4), ext)) {
      base.resize(base.size() - 4);
      break;
    }
  }
  return base;
}

// Part 0 gets no suffix and part 1 gets "-p2", so the shown numbers start at 2.
std::string PartSuffix(int part) { return part > 0 ? "-p" + std::to_string(part + 1) : std::string(); }

// Makes each '%' literal for the segment muxer: "50%" becomes "50%%".
std::string DoublePercent(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// The literal text before and after "%03d" of a segment pattern, and its folder.
struct Pattern {
  fs::path folder;
  std::string prefix, suffix;
};

// rfind looks only in the file name, so a "%03d" in a folder name does not move the split:
// "/r/show-%03d.mp4" gives folder "/r", prefix "show-" and suffix ".mp4"; a name without it gives
// nullopt.
std::optional<Pattern> SplitPattern(const std::string& entry) {
  const fs::path path(entry);
  const std::string name = path.filename().string();
  const size_t at = name.rfind(RecordingPaths::kSegmentPattern);
  if (at == std::string::npos) return std::nullopt;
  return Pattern{path.parent_path(), name.substr(0, at), name.substr(at + RecordingPaths::kSegmentPattern.size())};
}

// At least one character must lie between prefix and suffix, all of them digits: with "show-" and
// ".mp4", "show-007.mp4" and "show-1000.mp4" match, "show-.mp4" and "show-0a.mp4" do not.
bool Matches(const Pattern& p, const std::string& name) {
  if (name.size() <= p.prefix.size() + p.suffix.size()) return false;
  if (name.compare(0, p.prefix.size(), p.prefix) != 0) return false;
  if (name.compare(name.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0) return false;
  for (size_t i = p.prefix.size(); i < name.size() - p.suffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Calls f(entry) for every file matching the pattern until it returns false.
template <typename F>
void ForEachSegment(const Pattern& p, F&& f) {
  // A folder that cannot be opened, or an error during the listing, ends the walk without a call;
  // entries come in directory order, not by number.
  std::error_code ec;
  fs::directory_iterator it(p.folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (Matches(p, it->path().filename().string()) && !f(*it)) return;
  }
}

// The segment number of a name that Matches, as its digits without leading zeros.
std::string_view Number(const Pattern& p, std::string_view name) {
  std::string_view digits = name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size());
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Compares digit strings without leading zeros as numbers: the shorter is smaller, equal lengths
// compare as text, so "99" < "100".
bool NumberBelow(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

}  // namespace

const char* PartContentWord(PartContent content) {
  switch (content) {
    case PartContent::Missing: return "missing";
    case PartContent::Empty: return "empty";
    case PartContent::Data: return "data";
  }
  // Reached only for a value outside the three named cases.
  return "data";
}

std::optional<std::string> RecordingPaths::PathError(std::string_view label, std::string_view path) {
  const std::string l(label);
  // The checks run in this order, so a relative path with control bytes reports only that it is
  // not absolute.
  if (path.empty() || path.front() != '/') return l + " must be an absolute path";
  if (HasControl(path)) return l + " must not contain control characters";
  if (HasDotComponent(path)) return l + " must not contain . or .. parts";
  return std::nullopt;
}

std::optional<std::string> RecordingPaths::NameError(std::string_view name) {
  if (name.empty()) return "name must not be empty";
  // The limit counts bytes, so a UTF-8 name reaches it with fewer than 80 characters.
  if (name.size() > kMaxNameBytes) return "name must be at most 80 bytes";
  if (HasControl(name)) return "name must not contain control characters";
  if (HasDotComponent(name)) return "name must not contain . or .. parts";
  return std::nullopt;
}

std::string RecordingPaths::Combine(std::string_view folder, std::string_view name) {
  // The name is checked first; a rooted name never looks at folder, so even an invalid folder is
  // ignored then.
  if (auto error = NameError(name)) throw OutputError::Argument(*error);
  std::string path;
  if (name.front() == '/') {
    path = name;
  } else {
    if (auto error = PathError("dir", folder)) throw OutputError::Argument(*error);
    path = std::string(folder);
    // PathError has already required a leading '/', so folder has a last character here.
    if (path.back() != '/') path.push_back('/');
    path += name;
  }
  // The joined result passes the folder rule once more: Combine("/rec", "a/b") gives "/rec/a/b".
  if (auto error = PathError("file", path)) throw OutputError::Argument(*error);
  return path;
}

std::string RecordingPaths::PathFor(const OutputSpec& spec, int part) {
  // FileBase "/rec/show.mp4", Container "mkv", SegmentMinutes 10 and part 1 give
  // "/rec/show-p2-%03d.mkv".
  const std::string ext = "." + spec.Container;
  const std::string segment = Segmented(spec) ? "-" + std::string(kSegmentPattern) : std::string();
  return Stem(spec) + PartSuffix(part) + segment + ext;
}

std::string RecordingPaths::FfmpegTarget(const OutputSpec& spec, int part) {
  if (!Segmented(spec)) return "file:" + PathFor(spec, part);
  // Only the stem and part suffix are doubled; the "%03d" stays single so the muxer expands it.
  return "file:" + DoublePercent(Stem(spec) + PartSuffix(part)) + "-" + std::string(kSegmentPattern) + "." +
         spec.Container;
}

int RecordingPaths::FreePart(const OutputSpec& spec, int from) {
  // No upper bound: the loop ends only at a part whose file is found absent.
  for (int part = from;; ++part) {
    const std::string path = PathFor(spec, part);
    bool taken = false;
    if (Segmented(spec)) {
      // The first matching file sets taken and returns false, which stops the listing; a folder
      // that cannot be listed leaves taken false.
      if (auto p = SplitPattern(path)) ForEachSegment(*p, [&](const fs::directory_entry&) { return !(taken = true); });
    } else {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link, a directory or a stat error
      // other than "not found" all count as taken.
      taken = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    }
    if (!taken) return part;
  }
}

int64_t RecordingPaths::SizeOnDisk(const std::string& entry, bool segmented) {
  int64_t total = 0;
  bool failed = false;
  auto add = [&](const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A failed stat stops the segment walk; total keeps what was counted before it.
    if (ec) return !(failed = true);
    total += static_cast<int64_t>(size);
    return true;
  };
  // With segmented false, or an entry lacking "%03d", the entry is sized as one file.
  if (auto p = segmented ? SplitPattern(entry) : std::nullopt) {
    ForEachSegment(*p, [&](const fs::directory_entry& e) { return add(e.path()); });
  } else {
    add(entry);
  }
  return total;
}

PartContent RecordingPaths::Inspect(const std::string& entry, bool segmented) {
  bool found = false;
  bool data = false;
  // One file; false ends the search (data found). What cannot be examined counts as data.
  auto look = [&](const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing file leaves found unchanged and the search goes on.
    if (status.type() == fs::file_type::not_found) return true;
    found = true;
    // A link, FIFO or directory counts as one byte, and a failed file_size sets ec; both make it
    // Data.
    const auto size = status.type() == fs::file_type::regular ? fs::file_size(path, ec) : 1;
    data = ec || size > 0;
    return !data;
  };
  if (auto p = segmented ? SplitPattern(entry) : std::nullopt) {
    std::error_code ec;
    fs::directory_iterator listing(p->folder, ec);
    // Only a folder that does not exist is Missing; any other listing failure counts as Data, so
    // such a part is never removed.
    if (ec) return ec == std::errc::no_such_file_or_directory ? PartContent::Missing : PartContent::Data;
    ForEachSegment(*p, [&](const fs::directory_entry& e) { return look(e.path()); });
  } else {
    look(entry);
  }
  // Found files with no data among them make Empty.
  return !found ? PartContent::Missing : data ? PartContent::Data : PartContent::Empty;
}

bool RecordingPaths::RemoveIfEmpty(const std::string& entry, bool segmented) {
  // Missing and Data both return false here, before anything is removed.
  if (Inspect(entry, segmented) != PartContent::Empty) return false;
  // Only the empty regular files the remuxer made; never what a link points to.
  auto remove = [](const fs::path& path) {
    std::error_code ec;
    // Each file is checked again at removal: a link is never followed, and only a regular file
    // with size 0 and no error goes.
    if (fs::symlink_status(path, ec).type() == fs::file_type::regular && fs::file_size(path, ec) == 0 && !ec) {
      fs::remove(path, ec);
    }
    return true;
  };
  if (auto p = segmented ? SplitPattern(entry) : std::nullopt) {
    // The paths are gathered before any removal, so the directory is not changed while it is
    // listed.
    std::vector<fs::path> found;
    ForEachSegment(*p, [&](const fs::directory_entry& e) {
      found.push_back(e.path());
      return true;
    });
    for (const auto& path : found) remove(path);
  } else {
    remove(entry);
  }
  // True reports that the part was Empty, whether or not each removal succeeded.
  return true;
}

std::optional<std::string> RecordingPaths::NewestFile(const std::string& entry, bool segmented) {
  const auto p = segmented ? SplitPattern(entry) : std::nullopt;
  // Without a pattern the entry comes back as given, unchecked on disk.
  if (!p) return entry;
  std::optional<fs::path> newest;
  std::string newest_number;
  ForEachSegment(*p, [&](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    const std::string_view number = Number(*p, name);
    // The first match is kept until a strictly higher number shows up: "show-010.mp4" replaces
    // "show-009.mp4" because "9" < "10".
    if (!newest || NumberBelow(newest_number, number)) {
      newest = e.path();
      newest_number = std::string(number);
    }
    return true;
  });
  if (!newest) return std::nullopt;
  return newest->string();
}

std::optional<std::string> RecordingPaths::FolderError(const std::string& folder) {
  std::error_code ec;
  // An existing folder is no error for create_directories.
  fs::create_directories(folder, ec);
  if (ec) return "cannot create " + folder + ": " + ec.message();
  std::string probe = (fs::path(folder) / ".brenic-write-check-XXXXXX").string();
  // mkostemp replaces the six X's with a unique suffix and creates the file exclusively; O_CLOEXEC
  // keeps it out of children started meanwhile.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return "cannot write to " + folder + ": " + std::generic_category().message(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  // Failures of close and unlink are not reported; the folder already proved writable.
  return std::nullopt;
}

}  // namespace brenic::engine::output::ffmpeg
