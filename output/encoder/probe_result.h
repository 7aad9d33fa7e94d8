// ProbeResult: the outcome of one encoder's test encode (FfmpegEncoders::ProbeOne). A plain value.
// ToJson gives the compact object {"name","usable","hardware","probeMs","error"} in that order,
// "probeMs" rounded half to even, "error" null when the encoder worked. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenic::engine::output::ffmpeg {

struct ProbeResult {
  std::string Name;                  // as passed to "-c:v"
  bool Ok = false;                   // the test encode exited 0
  bool Hardware = false;
  double Ms = 0;                     // ms, duration of the test run
  std::optional<std::string> Error;  // null when Ok

  int64_t RoundedMs() const;
  std::string ToJson() const;

  friend bool operator==(const ProbeResult& a, const ProbeResult& b);
};

}  // namespace brenic::engine::output::ffmpeg
