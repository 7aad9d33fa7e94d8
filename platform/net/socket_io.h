// Blocking socket helpers over non-blocking descriptors: every wait is a WaitFd on the socket plus
// the given cancel sources, bounded by an optional CLOCK_MONOTONIC deadline (MonoNowNs, ns;
// 0 = none). Sends use MSG_NOSIGNAL, so a closed peer never raises SIGPIPE. Any thread, one
// waiter per direction per socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/fd_wait.h"

namespace brenic::platform {

// Sends every byte. Done, or Cancelled/TimedOut/Failed; *sent (optional) tells how many bytes went
// out, so a caller knows whether a frame was cut off.
IoStatus SendAll(int fd, const void* data, std::size_t size, Cancels cancels, int64_t deadline_ns,
                 std::size_t* sent = nullptr);

// Reads what is there (at least one byte): Done with *got > 0, Closed on end of stream.
IoStatus RecvSome(int fd, void* data, std::size_t size, std::size_t* got, Cancels cancels,
                  int64_t deadline_ns);

}  // namespace brenic::platform
