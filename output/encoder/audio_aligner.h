// AudioAligner: places the program's 10 ms audio blocks on the encoded stream's timeline, whose
// time zero (origin) is the due time of the first written video frame. Blocks that end before it
// are discarded, a block that straddles it loses its leading frames, and after that the sound is
// kept sample-exact: more than 24 frames (0.5 ms at 48 kHz) late gets that much silence first,
// more than 24 early loses its leading frames (at most the whole block); smaller drift is left
// alone. The origin is read per block, so when the video side moves it forward after a long gap
// the sound trims the same time.
// Pure; owned by the encoder's audio feed thread. Times in ns on the monotonic clock; any value
// (also INT64_MIN/INT64_MAX) is handled without overflow.
#pragma once

#include <cstdint>

namespace brenic::engine::output::ffmpeg {

class AudioAligner {
 public:
  static constexpr int64_t kTolerance = 24;  // sample frames left alone either way

  // What to write for one block: Silence frames of zeros, then the block from frame Skip to its
  // end (nothing of it when Skip >= frames).
  struct Plan {
    int64_t Silence = 0;
    int64_t Skip = 0;
    bool Discard = false;  // the whole block lies before the origin; the next one is first again
  };

  explicit AudioAligner(int32_t rate);

  // frames: sample frames in the block; deadline_ns: when the block ends.
  Plan Place(int64_t frames, int64_t deadline_ns, int64_t origin_ns);
  // Frames written on the timeline so far (silence included); -1 before the first block.
  int64_t Written() const { return written_; }
  // The block's start on the timeline in sample frames (rounded half to even, saturated).
  int64_t Expected(int64_t frames, int64_t deadline_ns, int64_t origin_ns) const;

 private:
  int32_t rate_;
  int64_t written_ = -1;
};

}  // namespace brenic::engine::output::ffmpeg
