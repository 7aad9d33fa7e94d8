/*
 * Keeps a circular store of stereo frames written at write_. Process swaps each incoming frame
 * with the one written delay_frames_ frames earlier, and WriteOnly records frames without changing
 * the block.
 */
#include "audio/delay_line.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brenic::engine::audio {

namespace {
int32_t CapacityFor(int32_t rate) {
  if (rate <= 0) throw std::invalid_argument("delay line rate must be positive");
  // At 48 kHz this is floor(48000 x 5000 / 1000) + 1 = 240001 frames, so the largest delay,
  // Capacity() - 1, is exactly 5 s.
  return static_cast<int32_t>(std::floor(rate * DelayLine::kMaxMs / 1000.0)) + 1;
}
}  // namespace

DelayLine::DelayLine(int32_t rate)
    : capacity_(CapacityFor(rate)), storage_(new float[static_cast<size_t>(capacity_) * 2]()) {}

void DelayLine::SetDelayFrames(int32_t frames) { delay_frames_ = std::clamp(frames, 0, capacity_ - 1); }

void DelayLine::Process(std::span<float> block) {
  if (delay_frames_ == 0) {
    WriteOnly(block);
    return;
  }
  float* store = storage_.get();
  const size_t frames = block.size() / 2;
  for (size_t i = 0; i < frames; ++i) {
    // The read slot is taken before the write, so with delay d each output frame is the input from
    // d frames earlier. Because d stays below capacity, it is never the slot about to be
    // overwritten.
    int32_t read = write_ - delay_frames_;
    if (read < 0) read += capacity_;
    const float l = store[read * 2];
    const float r = store[read * 2 + 1];
    store[write_ * 2] = block[i * 2];
    store[write_ * 2 + 1] = block[i * 2 + 1];
    block[i * 2] = l;
    block[i * 2 + 1] = r;
    if (++write_ == capacity_) write_ = 0;
  }
}

void DelayLine::WriteOnly(std::span<const float> block) {
  float* store = storage_.get();
  const size_t frames = block.size() / 2;
  for (size_t i = 0; i < frames; ++i) {
    store[write_ * 2] = block[i * 2];
    store[write_ * 2 + 1] = block[i * 2 + 1];
    if (++write_ == capacity_) write_ = 0;
  }
}

}  // namespace brenic::engine::audio
