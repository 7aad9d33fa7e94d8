/*
 * Runs interleaved stereo frames through a high-pass biquad per side, then a gate and a compressor
 * that both follow the louder side, so each frame gets one gain on both sides. The constructor
 * derives every coefficient from the rate once; Process carries all history in members from block
 * to block.
 */
#include "audio/voice_chain.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brenic::engine::audio {

namespace {
constexpr float kGateThreshold = 0.0032f;
constexpr float kGateFloor = 0.063f;
constexpr float kCompThresholdDb = -20.0f;
constexpr float kCompSlope = 0.6666666f;  // 1 - 1/3 for 3:1
constexpr float kMakeUpDb = 5.0f;
}  // namespace

VoiceChain::VoiceChain(int32_t rate) {
  if (rate <= 0) throw std::invalid_argument("voice chain rate must be positive");
  const double w0 = 565.4866776461628 / rate;  // 2 pi x 90 Hz
  // Dividing by 1.414 puts the filter's Q near 0.707, so the passband stays flat with no resonant
  // bump at the corner.
  const double alpha = std::sin(w0) / 1.414;
  const double a0 = 1 + alpha;
  const double cw = std::cos(w0);
  b0_ = static_cast<float>((1 + cw) / 2 / a0);
  b1_ = static_cast<float>(-(1 + cw) / a0);
  b2_ = b0_;
  a1_ = static_cast<float>(-2 * cw / a0);
  a2_ = static_cast<float>((1 - alpha) / a0);
  // One-pole smoothing step for a time constant in ms. At 48000 Hz, 1 ms gives 1 - exp(-1/48),
  // about 0.0206 per frame, and 60 ms gives about 0.00035.
  auto coefficient = [rate](double ms) { return static_cast<float>(1.0 - std::exp(-1.0 / (ms * rate / 1000.0))); };
  detector_attack_ = coefficient(1);
  detector_release_ = coefficient(60);
  gate_open_ = coefficient(3);
  gate_close_ = coefficient(150);
  comp_attack_ = coefficient(5);
  comp_release_ = coefficient(120);
  // Hold length in frames, a tenth of a second: 4800 at 48000 Hz.
  hold_frames_ = rate / 10;
}

void VoiceChain::Process(std::span<float> block) {
  // An odd trailing sample is left untouched.
  const size_t frames = block.size() / 2;
  bool finite = true;
  for (size_t i = 0; i < frames; ++i) {
    float y[2];
    for (int c = 0; c < 2; ++c) {
      const float x = block[i * 2 + c];
      y[c] = b0_ * x + b1_ * x1_[c] + b2_ * x2_[c] - a1_ * y1_[c] - a2_ * y2_[c];
      x2_[c] = x1_[c];
      x1_[c] = x;
      y2_[c] = y1_[c];
      y1_[c] = y[c];
    }

    const float level = std::max(std::fabs(y[0]), std::fabs(y[1]));
    envelope_ += (level - envelope_) * (level > envelope_ ? detector_attack_ : detector_release_);

    float target;
    // The hold is refilled on every frame above the threshold, so the gate starts closing only
    // after the envelope has stayed below it for hold_frames_ frames.
    if (envelope_ >= kGateThreshold) {
      hold_ = hold_frames_;
      target = 1.0f;
    } else if (hold_ > 0) {
      hold_ -= 1;
      target = 1.0f;
    } else {
      target = kGateFloor;
    }
    gate_gain_ += (target - gate_gain_) * (target > gate_gain_ ? gate_open_ : gate_close_);
    y[0] *= gate_gain_;
    y[1] *= gate_gain_;

    const float comp_level = std::max(std::fabs(y[0]), std::fabs(y[1]));
    comp_envelope_ += (comp_level - comp_envelope_) * (comp_level > comp_envelope_ ? comp_attack_ : comp_release_);
    const float level_db = 20.0f * std::log10(std::max(1e-6f, comp_envelope_));
    // Example: an envelope at -5 dB is 15 dB over the threshold and loses 10 dB, so with the 5 dB
    // make-up the gain is 10^(-5/20), about 0.56. Below -20 dB the gain is the make-up alone,
    // about 1.78.
    const float reduction = level_db > kCompThresholdDb ? (level_db - kCompThresholdDb) * kCompSlope : 0.0f;
    const float gain = std::pow(10.0f, (kMakeUpDb - reduction) / 20.0f);
    block[i * 2] = y[0] * gain;
    block[i * 2 + 1] = y[1] * gain;
    finite = finite && std::isfinite(block[i * 2]) && std::isfinite(block[i * 2 + 1]);
  }
  if (!finite) {
    // An overflow leaves infinities in the filter history that would never decay: start clean.
    std::fill(block.begin(), block.end(), 0.0f);
    Reset();
  }
}

void VoiceChain::Reset() {
  for (int c = 0; c < 2; ++c) x1_[c] = x2_[c] = y1_[c] = y2_[c] = 0.0f;
  envelope_ = 0.0f;
  hold_ = 0;
  gate_gain_ = 1.0f;
  comp_envelope_ = 0.0f;
}

}  // namespace brenic::engine::audio
