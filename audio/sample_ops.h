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

// Gain changes never jump: frame i of a stereo block is multiplied by
// from + (to - from) x (i + 1) / n, so the block ends exactly on the new gain. An unchanged gain
// other than 1 is applied flat.
inline void RampGain(std::span<float> block, float from, float to) {
  const size_t n = block.size() / 2;
  if (from != to) {
    for (size_t i = 0; i < n; ++i) {
      const float k = from + (to - from) * static_cast<float>(i + 1) / static_cast<float>(n);
      block[i * 2] *= k;
      block[i * 2 + 1] *= k;
    }
  } else if (to != 1.0f) {
    for (float& s : block) s *= to;
  }
}

}  // namespace brenic::engine::audio
