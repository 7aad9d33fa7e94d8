// RawFrameReader: reads whole raw frames (pictures of a known byte size) from a child's stdout
// pipe, e.g. ffmpeg's "-f rawvideo pipe:1". The descriptor is made non-blocking: each read takes
// what is there, and only an empty pipe waits, in one poll with the cancels, so a stop never
// waits for the child. The stream ends at EOF; a frame cut short by it is not a frame.
// One reader thread; the reader owns the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/fd_wait.h"
#include "platform/base/unique_fd.h"

namespace brenic::platform {

class RawFrameReader {
 public:
  RawFrameReader() = default;
  explicit RawFrameReader(UniqueFd fd);

  int Fd() const { return fd_.Get(); }
  // F_SETPIPE_SZ, best effort (fewer wake-ups per large frame); false when refused.
  bool SetPipeBytes(int bytes);

  // Fills frame completely. Done: the frame is whole. Closed: end of stream (also within a
  // frame; Partial() then tells how many bytes came). Cancelled. Failed: errno in Error().
  IoStatus ReadFrame(std::span<uint8_t> frame, Cancels cancels);
  size_t Partial() const { return partial_; }
  int Error() const { return error_; }

 private:
  UniqueFd fd_;
  size_t partial_ = 0;
  int error_ = 0;
};

}  // namespace brenic::platform
