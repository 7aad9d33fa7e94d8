// RollingLog: the one rotating log file of the encoder side ("ffmpeg.log" under the data folder's
// "logs"), shared by the output manager, preview feeds, thumbnails and the virtual camera writer.
// Each line: "HH:mm:ss.fff [tag] text\n" (local time, tag as given, text through LogMask).
// Before a line is appended, a file larger than max_bytes is rotated: .2 -> .3, .1 -> .2,
// log -> .1 (rename replaces). Folder 0700, file 0600, one write() per line.
// The file stays open between lines; each line stats the path, and the file is opened again
// (folder created if needed) when the path is gone, rotated or no longer the open file.
// Write never throws; a line that cannot be written is lost. Any thread: Write calls are
// serialised by mu_, so lines never interleave.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace brenic::engine::output::ffmpeg {

class RollingLog {
 public:
  static constexpr int64_t kMaxBytes = 2097152;
  static constexpr int kKeep = 3;

  explicit RollingLog(std::string path = DefaultPath(), int64_t max_bytes = kMaxBytes);

  // <data folder>/logs/ffmpeg.log
  static std::string DefaultPath();
  const std::string& Path() const { return path_; }

  // Blank text (empty or white space only) writes nothing.
  void Write(std::string_view tag, std::string_view text) noexcept;

 private:
  void Rotate() noexcept;  // under mu_
  bool Open() noexcept;    // under mu_

  std::mutex mu_;
  const std::string path_;
  const std::string folder_;
  const int64_t max_bytes_;
  platform::UniqueFd fd_;  // guarded by mu_; the file at path_ when it was opened
  dev_t dev_ = 0;          // guarded by mu_; identity of fd_'s file
  ino_t ino_ = 0;          // guarded by mu_
};

}  // namespace brenic::engine::output::ffmpeg
