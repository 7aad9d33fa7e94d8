// Blocking socket helpers over non-blocking descriptors: every wait is one poll() on the socket
// plus the given cancel sources, bounded by an optional CLOCK_MONOTONIC deadline (MonoNowNs, ns;
// 0 = none). Sends use MSG_NOSIGNAL, so a closed peer never raises SIGPIPE. Any thread, one
// waiter per direction per socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/net/cancel_source.h"

namespace brenic::platform {

enum class IoStatus { Done, Closed, Cancelled, TimedOut, Failed };

using Cancels = std::initializer_list<const CancelSource*>;

// Waits until fd is ready for events (POLLIN / POLLOUT). Done when ready (also on hang-up or
// error: the next read or write tells which).
IoStatus WaitFd(int fd, short events, Cancels cancels, int64_t deadline_ns);

// Sends every byte. Done, or Cancelled/TimedOut/Failed; *sent (optional) tells how many bytes went
// out, so a caller knows whether a frame was cut off.
IoStatus SendAll(int fd, const void* data, std::size_t size, Cancels cancels, int64_t deadline_ns,
                 std::size_t* sent = nullptr);

// Reads what is there (at least one byte): Done with *got > 0, Closed on end of stream.
IoStatus RecvSome(int fd, void* data, std::size_t size, std::size_t* got, Cancels cancels,
                  int64_t deadline_ns);

// Puts fd into non-blocking mode; false on failure.
bool SetNonBlocking(int fd);

}  // namespace brenic::platform
