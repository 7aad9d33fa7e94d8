// Small sample-buffer helpers shared by the audio blocks. Pure; any thread.
#pragma once

#include <cmath>
#include <span>

namespace brenic::engine::audio {

// One NaN or Inf would otherwise stay for good in filter and meter state (and an Inf through the
// limiter turns into NaN), so every channel and the program bus pass through this.
inline void ZeroNonFinite(std::span<float> samples) {
  for (float& s : samples) {
    if (!std::isfinite(s)) s = 0.0f;
  }
}

}  // namespace brenic::engine::audio
