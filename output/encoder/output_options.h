// OutputOptions: tuning shared by every output process. The output manager uses exactly these
// defaults when given none. A plain value, no validation (FfmpegPath and CaFile are
// engine-internal: no command sets them). Any thread.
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
  // Certificates an RTMPS server is verified against (an absolute PEM path); null = the system
  // trust store. Tests point it at their own CA.
  std::optional<std::string> CaFile;

  friend bool operator==(const OutputOptions&, const OutputOptions&) = default;
};

}  // namespace brenic::engine::output::ffmpeg
