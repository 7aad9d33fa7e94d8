// Small helpers for the audio tests: the block size, signal makers and level measures.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace brenic::engine::audio::testing {

// Frames in one 10 ms block at 48 kHz, the mixer's block.
inline constexpr int kBlock = 480;

// frames stereo frames of a sine (left = right) starting at frame index first.
inline std::vector<float> Sine(double hz, double amplitude, int32_t rate, int64_t first, int frames) {
  std::vector<float> v(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const float s = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(first + i) / rate));
    v[static_cast<size_t>(i) * 2] = s;
    v[static_cast<size_t>(i) * 2 + 1] = s;
  }
  return v;
}

inline double Rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

inline double ToDb(double ratio) { return 20 * std::log10(ratio); }

}  // namespace brenic::engine::audio::testing
