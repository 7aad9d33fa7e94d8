/*
 * Open does every step on a local UniqueFd and moves it into fd_ only at the end, so a throw
 * leaves fd_ and port_ as they were. Accept retries a non-blocking accept4 and, when nothing is
 * queued, waits on the listener and the cancel source together.
 */
#include "platform/net/tcp_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/base/mono_time.h"
#include "platform/net/socket_io.h"

namespace brenic::platform {

void TcpListener::Open(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The port too: a user who asked for one must see which is taken.
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen");
  }
  // With port 0, reading the address back is how the port the system picked becomes known.
  socklen_t length = sizeof address;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  port_ = ntohs(address.sin_port);
  fd_ = std::move(fd);
}

UniqueFd TcpListener::Accept(const CancelSource& cancel, sockaddr_in* peer) {
  while (!cancel.IsCancelled()) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (peer) *peer = address;
      return UniqueFd(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Deadline 0 means no timeout, so only a cancel ends the wait; any other return retries
      // accept4.
      if (WaitFd(fd_.Get(), POLLIN, {&cancel}, 0) == IoStatus::Cancelled) break;
      continue;
    }
    // Out of descriptors or memory: the connection stays queued, so back off instead of spinning.
    WaitFd(cancel.Fd(), POLLIN, {}, MonoNowNs() + 100'000'000);
  }
  return UniqueFd();
}

bool IsLoopback(const sockaddr_in& address) {
  return address.sin_family == AF_INET && (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace brenic::platform
