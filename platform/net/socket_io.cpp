/*
 * Both helpers first try the call with MSG_DONTWAIT and wait only on EAGAIN/EWOULDBLOCK, through
 * WaitFd with the same cancels and deadline. The cancel sources are checked before every attempt,
 * and EINTR retries at once.
 */
#include "platform/net/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>


namespace brenic::platform {

IoStatus SendAll(int fd, const void* data, std::size_t size, Cancels cancels, int64_t deadline_ns,
                 std::size_t* sent) {
  const auto* begin = static_cast<const char*>(data);
  const auto* p = begin;
  if (sent) *sent = 0;
  while (size > 0) {
    // Updated before each attempt, so a Cancelled, TimedOut or Failed return still reports the
    // bytes already handed to the kernel.
    if (sent) *sent = static_cast<std::size_t>(p - begin);
    for (const CancelSource* cancel : cancels) {
      if (cancel && cancel->IsCancelled()) return IoStatus::Cancelled;
    }
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const IoStatus waited = WaitFd(fd, POLLOUT, cancels, deadline_ns);
      if (waited != IoStatus::Done) return waited;
      continue;
    }
    // A zero-byte send or any other errno ends the call as Failed.
    return IoStatus::Failed;
  }
  if (sent) *sent = static_cast<std::size_t>(p - begin);
  return IoStatus::Done;
}

IoStatus RecvSome(int fd, void* data, std::size_t size, std::size_t* got, Cancels cancels,
                  int64_t deadline_ns) {
  *got = 0;
  for (;;) {
    for (const CancelSource* cancel : cancels) {
      if (cancel && cancel->IsCancelled()) return IoStatus::Cancelled;
    }
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return IoStatus::Done;
    }
    // recv returns 0 on an orderly shutdown by the peer; with size 0 it returns 0 as well, so that
    // call also reports Closed.
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
    const IoStatus waited = WaitFd(fd, POLLIN, cancels, deadline_ns);
    if (waited != IoStatus::Done) return waited;
  }
}

}  // namespace brenic::platform
