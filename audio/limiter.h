// Limiter: the program bus's look-ahead peak limiter. The signal is delayed by the look-ahead
// (5 ms = 240 frames at 48 kHz); the gain drops at once to what the loudest frame in the window
// needs to stay under the -1 dBFS ceiling and recovers with a 150 ms time constant, so no output
// sample exceeds the ceiling.
//
// Not thread-safe: owned by the mixer, used only on "audio-mixer"; Gain() is published by the
// mixer for other threads. Fixed storage (look-ahead + 1 frames, look-ahead + 2 window entries).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace brenic::engine::audio {

class Limiter {
 public:
  static constexpr double kCeilingDb = -1.0;
  static constexpr double kReleaseMs = 150.0;

  Limiter(double look_ahead_ms, int32_t rate);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  void Process(std::span<float> block, int32_t rate);

  int32_t LookAhead() const { return look_ahead_; }  // frames
  float Ceiling() const { return ceiling_; }         // linear
  float Gain() const { return gain_; }               // applied to the last frame

 private:
  struct Entry {
    int64_t index;
    float gain;
  };

  const float ceiling_;
  const int32_t look_ahead_;              // L, frames
  std::unique_ptr<float[]> delay_;        // L + 1 stereo frames
  std::unique_ptr<Entry[]> window_;       // L + 2 entries: monotonic queue of required gains
  int32_t head_ = 0;                      // index of the oldest entry in window_
  int32_t size_ = 0;                      // entries held
  int32_t write_ = 0;                     // frame index into delay_
  int64_t processed_ = 0;                 // frames since construction
  float gain_ = 1.0f;
};

}  // namespace brenic::engine::audio
