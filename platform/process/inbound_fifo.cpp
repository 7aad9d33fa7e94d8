#include "platform/process/inbound_fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brenic::platform {

namespace {

// Polls the read end alone without waiting: true when it has data or a hang-up.
bool ReadyNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

InboundFifo::InboundFifo(std::string_view stem) : fifo_(stem) {
  read_ = UniqueFd(::open(fifo_.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!read_) throw std::system_error(errno, std::generic_category(), "open fifo");
  // Above the system's pipe-max-size an unprivileged process gets EPERM: the default buffer
  // still works, only with more wake-ups.
  ::fcntl(read_.Get(), F_SETPIPE_SZ, kPipeBytes);
}

int InboundFifo::PipeBytes() const { return ::fcntl(read_.Get(), F_GETPIPE_SZ); }

FifoRead InboundFifo::Read(std::span<uint8_t> buffer, int child_pidfd, Cancels cancels) {
  if (buffer.empty()) return {IoStatus::Failed, 0, EINVAL};  // a read of 0 would look like the end
  for (;;) {
    pollfd fds[9];
    nfds_t count = 0;
    fds[count++] = {read_.Get(), POLLIN, 0};
    const bool watch_child = !connected_ && child_pidfd >= 0;
    if (watch_child) fds[count++] = {child_pidfd, POLLIN, 0};
    const nfds_t first_cancel = count;
    for (const CancelSource* cancel : cancels) {
      if (!cancel) continue;
      if (cancel->IsCancelled()) return {IoStatus::Cancelled};
      if (count < 9) fds[count++] = {cancel->Fd(), POLLIN, 0};
    }
    const int n = ::poll(fds, count, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {IoStatus::Failed, 0, errno};
    }
    for (nfds_t i = first_cancel; i < count; ++i) {
      if (fds[i].revents) return {IoStatus::Cancelled};
    }
    if (fds[0].revents == 0) {
      // Only the child is ready. It may have opened, written and closed the pipe between the
      // two samples of this poll: look at the pipe once more before calling it gone.
      if (!ReadyNow(read_.Get())) return {IoStatus::Closed};
    }
    connected_ = true;
    const ssize_t got = ::read(read_.Get(), buffer.data(), buffer.size());
    if (got > 0) return {IoStatus::Done, static_cast<size_t>(got)};
    if (got == 0) return {IoStatus::Closed};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {IoStatus::Failed, 0, errno};
  }
}

}  // namespace brenic::platform
