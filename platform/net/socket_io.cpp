#include "platform/net/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "platform/base/mono_time.h"

namespace brenic::platform {

CancelSource::CancelSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void CancelSource::Cancel() noexcept {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);  // never read: stays readable
}

IoStatus WaitFd(int fd, short events, Cancels cancels, int64_t deadline_ns) {
  pollfd fds[8];
  nfds_t count = 0;
  fds[count++] = {fd, events, 0};
  for (const CancelSource* cancel : cancels) {
    if (!cancel) continue;
    if (cancel->IsCancelled()) return IoStatus::Cancelled;
    if (count < 8) fds[count++] = {cancel->Fd(), POLLIN, 0};
  }
  for (;;) {
    int timeout_ms = -1;
    if (deadline_ns > 0) {
      const int64_t left = deadline_ns - MonoNowNs();
      if (left <= 0) return IoStatus::TimedOut;
      timeout_ms = static_cast<int>((left + 999999) / 1000000);
    }
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoStatus::Failed;
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents) return IoStatus::Cancelled;
    }
    if (fds[0].revents) return IoStatus::Done;
  }
}

IoStatus SendAll(int fd, const void* data, std::size_t size, Cancels cancels, int64_t deadline_ns,
                 std::size_t* sent) {
  const auto* begin = static_cast<const char*>(data);
  const auto* p = begin;
  if (sent) *sent = 0;
  while (size > 0) {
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
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
    const IoStatus waited = WaitFd(fd, POLLIN, cancels, deadline_ns);
    if (waited != IoStatus::Done) return waited;
  }
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace brenic::platform
