// Meter: held peak (falls 20 dB per second) and RMS over a 0.3 s window, per stereo channel.
// Not thread-safe: one per mixer channel and one on the program bus, updated on "audio-mixer";
// the mixer publishes PeakDb and RmsDb for other threads.
#pragma once

#include <cstdint>
#include <span>

namespace brenic::engine::audio {

class Meter {
 public:
  void Process(std::span<const float> block, int32_t rate);
  double PeakDb() const;
  double RmsDb() const;

 private:
  float peak_[2] = {0, 0};
  double mean_square_[2] = {0, 0};
  float rms_[2] = {0, 0};
};

}  // namespace brenic::engine::audio
