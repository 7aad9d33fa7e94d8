// VoiceChain: optional speech clean-up of one channel: a 90 Hz high-pass, a gate (down to 0.063
// after 100 ms below 0.0032), a 3:1 compressor above -20 dB and 5 dB make-up gain.
// A block whose output is not finite (an overflow) becomes silence and the chain starts again
// from a clean state, so one bad block never keeps it silent.
// Not thread-safe: one per mixer channel, used only on "audio-mixer"; allocates nothing.
#pragma once

#include <cstdint>
#include <span>

namespace brenic::engine::audio {

class VoiceChain {
 public:
  explicit VoiceChain(int32_t rate);

  void Process(std::span<float> block);

  float GateGain() const { return gate_gain_; }

 private:
  void Reset();

  // high-pass biquad, direct form I
  float b0_, b1_, b2_, a1_, a2_;
  float x1_[2] = {0, 0}, x2_[2] = {0, 0}, y1_[2] = {0, 0}, y2_[2] = {0, 0};
  // smoothing coefficients
  float detector_attack_, detector_release_, gate_open_, gate_close_, comp_attack_, comp_release_;
  int32_t hold_frames_;
  float envelope_ = 0.0f;
  int32_t hold_ = 0;
  float gate_gain_ = 1.0f;
  float comp_envelope_ = 0.0f;
};

}  // namespace brenic::engine::audio
