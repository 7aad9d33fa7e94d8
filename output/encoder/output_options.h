// OutputOptions: tuning shared by every output process. The output manager uses exactly these
// defaults when given none. A plain value, no validation (FfmpegPath is engine-internal). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenic::engine::output::ffmpeg {

struct OutputOptions {
  std::optional<std::string> FfmpegPath;  // null = search (FfmpegLocator::Find)
  int64_t MaxQueueBytes = 6291456;        // bytes of encoded stream waiting for one output
  int32_t StallKillMs = 10000;            // ms an output's input may stay blocked
  int32_t BackoffBaseMs = 1000;           // ms, first reconnect delay
  int32_t BackoffMaxMs = 30000;           // ms, longest reconnect delay

  friend bool operator==(const OutputOptions&, const OutputOptions&) = default;
};

}  // namespace brenic::engine::output::ffmpeg
