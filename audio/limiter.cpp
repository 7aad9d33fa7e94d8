/*
 * Applies a look-ahead peak limiter to interleaved stereo blocks. Each frame's required gain
 * (ceiling over its louder sample, or 1) goes into a monotonic queue, and the frame itself goes
 * into a delay ring. The frame written look-ahead frames earlier comes out scaled by the queue's
 * minimum over the window. The state carries across calls, so consecutive blocks behave as one
 * stream, and the first look-ahead frames ever produced are silence.
 */
#include "audio/limiter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/db.h"

namespace brenic::engine::audio {

namespace {
// The look-ahead is floor(rate * ms / 1000), at least 1; for example, 5 ms at 48000 gives 240
// frames. A NaN ms fails the range test and throws.
int32_t LookAheadFrames(double ms, int32_t rate) {
  if (rate <= 0 || !(ms >= 0 && ms <= 1000)) throw std::invalid_argument("invalid limiter look-ahead");
  return std::max(1, static_cast<int32_t>(std::floor(rate * ms / 1000.0)));
}
}  // namespace

Limiter::Limiter(double look_ahead_ms, int32_t rate)
    : ceiling_(Db::ToGain(kCeilingDb)),
      look_ahead_(LookAheadFrames(look_ahead_ms, rate)),
      delay_(new float[static_cast<size_t>(look_ahead_ + 1) * 2]()),
      window_(new Entry[static_cast<size_t>(look_ahead_) + 2]()) {}

void Limiter::Process(std::span<float> block, int32_t rate) {
  // This is the per-frame step of a 150 ms one-pole release: at 48000 the time constant is 7200
  // frames, so the step is about 0.000139.
  const double release = 1.0 - std::exp(-1.0 / (rate * kReleaseMs / 1000.0));
  const int32_t slots = look_ahead_ + 1;
  const int32_t window_slots = look_ahead_ + 2;
  float* store = delay_.get();
  Entry* window = window_.get();
  const size_t frames = block.size() / 2;
  for (size_t i = 0; i < frames; ++i) {
    const float l = block[i * 2];
    const float r = block[i * 2 + 1];
    const float peak = std::max(std::fabs(l), std::fabs(r));
    const float required = peak > ceiling_ ? ceiling_ / peak : 1.0f;

    float dl = 0.0f;
    float dr = 0.0f;
    if (processed_ >= look_ahead_) {
      // The ring has L + 1 slots, so the slot after write_ holds the frame stored L frames ago.
      const int32_t oldest = write_ + 1 == slots ? 0 : write_ + 1;
      dl = store[oldest * 2];
      dr = store[oldest * 2 + 1];
    }
    store[write_ * 2] = l;
    store[write_ * 2 + 1] = r;

    // Popping tail entries that need no less attenuation keeps gains strictly rising from head to
    // tail, so the head is the window minimum.
    while (size_ > 0) {
      const int32_t tail = (head_ + size_ - 1) % window_slots;
      if (window[tail].gain < required) break;
      --size_;
    }
    window[(head_ + size_) % window_slots] = Entry{processed_, required};
    ++size_;
    // After this the window covers frames processed_ - L through processed_: the frame being
    // output and the L frames after it.
    while (window[head_].index < processed_ - look_ahead_) {
      head_ = head_ + 1 == window_slots ? 0 : head_ + 1;
      --size_;
    }
    const float head_gain = window[head_].gain;
    // Attack is instant, so the delayed frame is never louder than the ceiling; release only eases
    // upward.
    if (head_gain < gain_) {
      gain_ = head_gain;
    } else {
      gain_ = static_cast<float>(gain_ + (head_gain - gain_) * release);
    }

    block[i * 2] = dl * gain_;
    block[i * 2 + 1] = dr * gain_;
    write_ = write_ + 1 == slots ? 0 : write_ + 1;
    ++processed_;
  }
}

}  // namespace brenic::engine::audio
