// EncoderCounters: the shared encoder's figures that the output manager shows in its status,
// kept by the manager across sessions and added to by each session's threads (atomics, any
// thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace brenic::engine::output::ffmpeg {

struct EncoderCounters {
  std::atomic<int64_t> FramesWritten{0};     // duplicates included
  std::atomic<int64_t> FramesDropped{0};
  std::atomic<int64_t> FramesDuplicated{0};
  std::atomic<int64_t> FramesSkipped{0};     // a second frame for a position already written
  std::atomic<double> EncoderFps{0};         // ffmpeg's own figures from its progress lines
  std::atomic<double> EncoderSpeed{0};
};

}  // namespace brenic::engine::output::ffmpeg
