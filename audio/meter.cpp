/*
 * Updates per-channel held peak and RMS once per block. The block's duration d in seconds drives
 * both decays. The held peak falls by the factor 10^-d, which is 20 dB per second, unless the
 * block's own peak is higher. The mean square moves toward the block's mean square with a 0.3 s
 * time constant.
 */
#include "audio/meter.h"

#include <algorithm>
#include <cmath>

#include "audio/db.h"

namespace brenic::engine::audio {

void Meter::Process(std::span<const float> block, int32_t rate) {
  const size_t n = block.size() / 2;
  // Dividing by at least 1 keeps an empty block finite: with n = 0, d is 0, so fall and r are 1
  // and the mean square stays unchanged.
  const double frames = static_cast<double>(std::max<size_t>(1, n));
  float block_peak[2] = {0, 0};
  double sum_squares[2] = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      // A non-finite sample would hold the peak and the mean square for good; it reads as silence.
      const float s = std::isfinite(block[i * 2 + c]) ? block[i * 2 + c] : 0.0f;
      block_peak[c] = std::max(block_peak[c], std::fabs(s));
      sum_squares[c] += static_cast<double>(s) * s;
    }
  }
  const double d = static_cast<double>(n) / rate;
  // For example, 480 frames at 48000 give d = 0.01, fall ≈ 0.977 (−0.2 dB) and r ≈ 0.967.
  const double fall = std::pow(10.0, -d);
  const double r = std::exp(-d / 0.3);
  for (int c = 0; c < 2; ++c) {
    peak_[c] = std::max(block_peak[c], static_cast<float>(peak_[c] * fall));
    mean_square_[c] += (sum_squares[c] / frames - mean_square_[c]) * (1.0 - r);
    rms_[c] = static_cast<float>(std::sqrt(mean_square_[c]));
  }
}

// Reports the louder of the two channels.
double Meter::PeakDb() const { return Db::FromGain(std::max(peak_[0], peak_[1])); }

double Meter::RmsDb() const { return Db::FromGain(std::max(rms_[0], rms_[1])); }

}  // namespace brenic::engine::audio
