// FramePacer: places program frames on the encoder's constant-rate timeline. The first frame's
// due time is the stream's time zero (origin) at position 0; each later frame goes to the
// position its due time rounds to (ties to even). A gap is filled by repeating the picture from
// before it (Duplicates writes of the previous frame, then the frame itself: no picture is shown
// ahead of its due time, and so of its sound), at most twice the frame rate at once; beyond that
// cap the origin moves forward by the unfilled time, so the timeline stays on the due times and
// the audio feed, which places its blocks against the origin, trims the same time (no lasting A/V
// drift after a stall or a slow encoder). A second frame on a position already written is skipped.
// Pure; owned by the encoder's video feed thread. Times in ns on the monotonic clock.
#pragma once

#include <cstdint>

namespace brenic::engine::output::ffmpeg {

class FramePacer {
 public:
  struct Step {
    int64_t Writes = 0;      // writes for this step (0: the frame is skipped)
    int64_t Duplicates = 0;  // Writes - 1 when written: repeats of the previous frame, first
    int64_t Unfilled = 0;    // positions beyond the cap that the origin skipped
    bool First = false;      // this frame set the origin
  };

  FramePacer(int32_t fps_num, int32_t fps_den);

  Step Next(int64_t due_ns);
  // -1 before the first frame.
  int64_t Origin() const { return origin_; }
  int64_t Last() const { return last_; }
  // Most repeats of one frame: twice the frame rate, truncated.
  int64_t Cap() const { return cap_; }

 private:
  int32_t num_;
  int32_t den_;
  int64_t cap_;
  int64_t origin_ = -1;
  int64_t last_ = -1;
};

}  // namespace brenic::engine::output::ffmpeg
