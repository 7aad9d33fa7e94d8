#include "output/encoder/frame_pacer.h"

#include "output/encoder/timeline.h"

namespace brenic::engine::output::ffmpeg {

FramePacer::FramePacer(int32_t fps_num, int32_t fps_den)
    : num_(fps_num), den_(fps_den), cap_(fps_den > 0 ? 2 * static_cast<int64_t>(fps_num) / fps_den : 0) {}

FramePacer::Step FramePacer::Next(int64_t due_ns) {
  Step step;
  if (origin_ < 0) {
    origin_ = due_ns;
    last_ = 0;
    step.Writes = 1;
    step.First = true;
    return step;
  }
  // ns to 100-ns units exactly (a wide product keeps the division exact for any span).
  const __int128 ticks = static_cast<__int128>(due_ns - origin_) * 10'000'000 / 1'000'000'000;
  const int64_t position = Timeline::FrameSlot(static_cast<int64_t>(ticks), num_, den_);
  if (position <= last_) return step;  // skipped
  const int64_t missing = position - last_ - 1;
  const int64_t extra = missing < cap_ ? missing : cap_;
  step.Writes = 1 + extra;
  step.Duplicates = extra;
  step.Unfilled = missing - extra;
  last_ = position;
  if (step.Unfilled > 0 && num_ > 0) {
    const __int128 shift = (static_cast<__int128>(step.Unfilled) * den_ * 1'000'000'000 + num_ / 2) / num_;
    origin_ += static_cast<int64_t>(shift);
    last_ = position - step.Unfilled;
  }
  return step;
}

}  // namespace brenic::engine::output::ffmpeg
