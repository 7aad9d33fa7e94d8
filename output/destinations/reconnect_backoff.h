// The wait before an output's next attempt after its remuxer ended on its own:
// min(max_ms, base_ms x 2^min(fails - 1, 6)), computed in double and converted with saturation.
// With the defaults: 1000, 2000, 4000, 8000, 16000, then 30000 ms; fails 0 (the attempt stayed
// connected for more than 20 s) gives half the base. Pure, any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/base/numbers.h"

namespace brenic::engine::output::ffmpeg {

inline int32_t ReconnectDelayMs(int32_t fails, int32_t base_ms, int32_t max_ms) {
  const double exponent = std::min<double>(static_cast<double>(fails) - 1.0, 6.0);
  const double delay = std::min<double>(max_ms, static_cast<double>(base_ms) * std::pow(2.0, exponent));
  return platform::ToInt32(delay);
}

}  // namespace brenic::engine::output::ffmpeg
