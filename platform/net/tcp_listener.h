// TcpListener: a TCP listening socket on 127.0.0.1 (SO_REUSEADDR so a fixed port rebinds at once
// after a restart; a second live listener on the port is still refused). Accept blocks until a
// connection, a cancel, or forever; accepted sockets are non-blocking and close-on-exec. One
// accepting thread; Close after that thread ended.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform/base/cancel_source.h"
#include "platform/base/unique_fd.h"

namespace brenic::platform {

class TcpListener {
 public:
  // Binds 127.0.0.1:port (0 = the system chooses) and listens with the largest backlog.
  // Throws std::system_error on failure.
  void Open(uint16_t port);
  // The bound port once open, else 0.
  uint16_t Port() const { return port_; }
  // The next connection, or an empty fd once cancel fired. Transient errors (EINTR,
  // ECONNABORTED) retry at once; others (EMFILE, ENFILE, ...) wait 100 ms (cancellable) so a
  // queued connection cannot spin a core.
  UniqueFd Accept(const CancelSource& cancel, sockaddr_in* peer);
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// True for an IPv4 address in 127.0.0.0/8.
bool IsLoopback(const sockaddr_in& address);

}  // namespace brenic::platform
