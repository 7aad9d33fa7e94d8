// FfmpegExit: how the end of an ffmpeg child reads. An output's remuxer that exits with 0 or 255
// (ffmpeg's code after SIGINT/SIGTERM) ended cleanly; any other end is described by the last
// stderr line that matched the process's error words (masked), else "ffmpeg exit <code>".
// Pure, any thread.
#pragma once

#include <optional>
#include <string>

namespace brenic::engine::output::ffmpeg {

struct FfmpegExit {
  static bool IsClean(int exit_code) { return exit_code == 0 || exit_code == 255; }
  static std::string FailureText(const std::optional<std::string>& last_error_line, int exit_code);
};

}  // namespace brenic::engine::output::ffmpeg
