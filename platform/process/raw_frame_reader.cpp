/*
 * Fills a caller's buffer with exactly one frame from a non-blocking pipe, reading whatever is
 * there and polling through WaitFd only when the pipe is empty, so a cancel is seen at those
 * waits.
 */
#include "platform/process/raw_frame_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brenic::platform {

RawFrameReader::RawFrameReader(UniqueFd fd) : fd_(std::move(fd)) {
  if (fd_) SetNonBlocking(fd_.Get());
}

bool RawFrameReader::SetPipeBytes(int bytes) { return ::fcntl(fd_.Get(), F_SETPIPE_SZ, bytes) >= 0; }

IoStatus RawFrameReader::ReadFrame(std::span<uint8_t> frame, Cancels cancels) {
  // Both counters are reset on each call, so after a Closed the next call starts from zero: a
  // second call at EOF reports Partial 0.
  partial_ = 0;
  error_ = 0;
  if (!fd_) {
    error_ = EBADF;
    return IoStatus::Failed;
  }
  while (partial_ < frame.size()) {
    const ssize_t n = ::read(fd_.Get(), frame.data() + partial_, frame.size() - partial_);
    if (n > 0) {
      partial_ += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error_ = errno;
      return IoStatus::Failed;
    }
    const IoStatus waited = WaitFd(fd_.Get(), POLLIN, cancels, 0);
    if (waited == IoStatus::Failed) error_ = errno;
    if (waited != IoStatus::Done) return waited;
  }
  return IoStatus::Done;
}

}  // namespace brenic::platform
