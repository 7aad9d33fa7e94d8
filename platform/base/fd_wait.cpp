/*
 * Waits on one descriptor with poll() until it is ready, a cancel source fires or a monotonic
 * deadline passes, and builds a complete non-blocking write on that wait. CancelSource is an
 * eventfd that Cancel makes readable once and for good, so any WaitFd that polls it wakes. WaitFd
 * puts the target in slot 0 and cancel eventfds after it. WriteAll writes until the kernel refuses
 * with EAGAIN, then blocks in WaitFd for POLLOUT and resumes, so a caller needs the descriptor in
 * non-blocking mode (SetNonBlocking) first.
 */
#include "platform/base/fd_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/base/mono_time.h"

namespace brenic::platform {

// The counter starts at 0, so the eventfd is not readable until Cancel; close-on-exec keeps it out
// of child processes.
CancelSource::CancelSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void CancelSource::Cancel() noexcept {
  // exchange lets only the first Cancel write; later calls return at once, so the counter is
  // written at most once.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);  // never read: stays readable
}

IoStatus WaitFd(int fd, short events, Cancels cancels, int64_t deadline_ns) {
  // Slot 0 is fd and slots 1..7 are cancel eventfds. Sources past the seventh are still checked
  // with IsCancelled here, but they are not polled.
  pollfd fds[8];
  nfds_t count = 0;
  fds[count++] = {fd, events, 0};
  for (const CancelSource* cancel : cancels) {
    if (!cancel) continue;
    // An already-cancelled source ends the wait before any poll, even when fd is ready.
    if (cancel->IsCancelled()) return IoStatus::Cancelled;
    if (count < 8) fds[count++] = {cancel->Fd(), POLLIN, 0};
  }
  for (;;) {
    int timeout_ms = -1;
    // The time left is recomputed on each pass, so EINTR retries never stretch the wait. Example:
    // 1.5 ms left gives 1,500,000 ns, which becomes a 2 ms timeout. A deadline of 0 or below waits
    // with no bound (-1).
    if (deadline_ns > 0) {
      const int64_t left = deadline_ns - MonoNowNs();
      if (left <= 0) return IoStatus::TimedOut;
      timeout_ms = PollTimeoutMs(left);
    }
    // On timeout poll returns 0 and the loop goes round again. Because the timeout was rounded up,
    // the deadline check above then returns TimedOut.
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoStatus::Failed;
    }
    // Cancel sources are checked before fd, so a cancel wins when both are ready.
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents) return IoStatus::Cancelled;
    }
    // Any revents counts, including POLLHUP and POLLERR, so a hang-up also returns Done.
    if (fds[0].revents) return IoStatus::Done;
  }
}

IoStatus WriteAll(int fd, const void* data, size_t size, Cancels cancels, int64_t deadline_ns, size_t* written) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  IoStatus status = IoStatus::Done;
  // A size of 0 returns Done without any write call.
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      status = IoStatus::Closed;
      break;
    }
    // EAGAIN, and a write that returned 0, fall through to wait for POLLOUT.
    if (n < 0 && errno != EAGAIN) {
      status = IoStatus::Failed;
      break;
    }
    // The deadline is absolute, so it bounds the whole transfer, not each single wait.
    status = WaitFd(fd, POLLOUT, cancels, deadline_ns);
    if (status != IoStatus::Done) break;
  }
  // The count is reported on every exit, including a partial one after a cancel or error.
  if (written) *written = done;
  return status;
}

bool SetNonBlocking(int fd) {
  // The current flags are read first so the other status flags are kept.
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace brenic::platform
