/*
 * Turns each audio block's end time into a start position in sample frames, measured from the
 * video origin. It compares that position with the count of frames already written and chooses
 * leading silence, trimmed frames or discarding the block. The arithmetic runs in 128-bit integers
 * and is clamped back to int64.
 */
#include "output/encoder/audio_aligner.h"

#include <algorithm>
#include <limits>

#include "platform/base/numbers.h"

namespace brenic::engine::output::ffmpeg {
namespace {

int64_t Saturate(__int128 v) {
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(v, kMin, kMax));
}

}  // namespace

// A non-positive rate becomes 1, so the divisions never divide by zero.
AudioAligner::AudioAligner(int32_t rate) : rate_(rate > 0 ? rate : 1) {}

int64_t AudioAligner::Expected(int64_t frames, int64_t deadline_ns, int64_t origin_ns) const {
  // Example at 48000 Hz: a 480-frame block ending 30 ms after origin is 10 ms long and starts at
  // 20 ms, which is 200000 ticks, giving 960 frames.
  const __int128 length = static_cast<__int128>(frames) * 1'000'000'000 / rate_;
  const __int128 start = static_cast<__int128>(deadline_ns) - length - origin_ns;
  const __int128 ticks = start * 10'000'000 / 1'000'000'000;  // 100-ns units
  return platform::RoundHalfEvenToInt64(static_cast<double>(ticks) * rate_ / 1e7);
}

AudioAligner::Plan AudioAligner::Place(int64_t frames, int64_t deadline_ns, int64_t origin_ns) {
  Plan plan;
  const int64_t expected = Expected(frames, deadline_ns, origin_ns);
  if (written_ < 0) {
    // The whole block lies before origin: written_ stays -1, so the next block is placed as a
    // first block again.
    if (static_cast<__int128>(expected) + frames <= 0) {
      plan.Discard = true;
      return plan;
    }
    if (expected >= 0) {
      plan.Silence = expected;
      written_ = expected;
    } else {
      // For example, expected -100 with 480 frames skips 100 frames, and the remaining 380 are
      // counted as written below.
      plan.Skip = -expected;  // > -frames here, so no overflow
      written_ = 0;
    }
  } else {
    // For example, written 1000 and expected 1030 give a drift of 30, which exceeds 24, so 30
    // frames of silence go first.
    const __int128 drift = static_cast<__int128>(expected) - written_;
    if (drift > kTolerance) {
      plan.Silence = Saturate(drift);
      written_ = Saturate(static_cast<__int128>(written_) + plan.Silence);
    } else if (drift < -kTolerance) {
      plan.Skip = Saturate(std::min<__int128>(-drift, frames));
    }
  }
  if (plan.Skip < frames) written_ = Saturate(static_cast<__int128>(written_) + (frames - plan.Skip));
  return plan;
}

}  // namespace brenic::engine::output::ffmpeg
