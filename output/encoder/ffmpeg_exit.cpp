#include "output/encoder/ffmpeg_exit.h"

#include "output/encoder/log_mask.h"

namespace brenic::engine::output::ffmpeg {

std::string FfmpegExit::FailureText(const std::optional<std::string>& last_error_line, int exit_code) {
  if (last_error_line && !last_error_line->empty()) return LogMask::Mask(*last_error_line);
  return "ffmpeg exit " + std::to_string(exit_code);
}

}  // namespace brenic::engine::output::ffmpeg
