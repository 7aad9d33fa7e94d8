#include "output/destinations/recording_room.h"

#include <algorithm>
#include <cmath>

namespace brenic::engine::output::ffmpeg {

namespace {

// Non-finite and negative inputs count as nothing; huge ones saturate far below overflow.
double Clean(double value) { return std::isfinite(value) && value > 0 ? std::min(value, 1e15) : 0.0; }

}  // namespace

int64_t RecordingRoom::IndexBytes() const {
  double seconds = Clean(Seconds);
  double frames = Frames >= 0 ? Clean(static_cast<double>(Frames)) : seconds * kMaxFps;
  if (SegmentMinutes >= 1 && seconds > SegmentMinutes * 60.0) {
    // One segment's share of what the whole recording wrote.
    const double share = SegmentMinutes * 60.0 / seconds;
    frames *= share;
    seconds *= share;
  }
  const double bytes = static_cast<double>(kIndexFixedBytes) + frames * kIndexBytesPerFrame +
                       seconds * kAudioBlocksPerSecond * kIndexBytesPerAudioBlock;
  return static_cast<int64_t>(std::ceil(bytes));
}

int64_t RecordingRoom::Bytes() const {
  const double ahead = Clean(BytesPerSecond) * kAheadSeconds;
  const double queued = Clean(static_cast<double>(QueuedBytes));
  // The remuxer's probe holds half a second of its input, more when the first key frame is large.
  const double probed = std::min(Clean(static_cast<double>(TakenBytes)),
                                 static_cast<double>(kProbeBytes) + Clean(BytesPerSecond) * kProbeSeconds);
  const double unwritten = std::max(0.0, probed - Clean(static_cast<double>(FileBytes)));
  return IndexBytes() + kInFlightBytes + static_cast<int64_t>(std::ceil(ahead + queued + unwritten));
}

}  // namespace brenic::engine::output::ffmpeg
