// DelayLine: the channel's lip-sync delay, up to 5 s at its rate, applied in place. With no delay
// it still records every block, so a later delay plays past audio at once instead of silence.
//
// Not thread-safe: one per mixer channel, used only on "audio-mixer" (the channel hands the host's
// SyncMs to it at the start of a block). Fixed storage; Process allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace brenic::engine::audio {

class DelayLine {
 public:
  static constexpr double kMaxMs = 5000.0;

  explicit DelayLine(int32_t rate);
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  int32_t Capacity() const { return capacity_; }  // floor(rate x 5) + 1 frames
  int32_t DelayFrames() const { return delay_frames_; }
  // Clamped to 0..Capacity() - 1.
  void SetDelayFrames(int32_t frames);

  void Process(std::span<float> block);
  void WriteOnly(std::span<const float> block);

 private:
  const int32_t capacity_;
  std::unique_ptr<float[]> storage_;  // capacity_ stereo frames
  int32_t write_ = 0;
  int32_t delay_frames_ = 0;
};

}  // namespace brenic::engine::audio
