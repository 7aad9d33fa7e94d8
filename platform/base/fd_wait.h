// Waits on descriptors that a cancel can break: every wait is one poll() on the descriptor plus
// the given cancel sources, bounded by an optional CLOCK_MONOTONIC deadline (MonoNowNs, ns;
// 0 = none). Used by sockets and child-process pipes alike. Any thread.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/base/cancel_source.h"

namespace brenic::platform {

enum class IoStatus { Done, Closed, Cancelled, TimedOut, Failed };

using Cancels = std::initializer_list<const CancelSource*>;

// Waits until fd is ready for events (POLLIN / POLLOUT). Done when ready (also on hang-up or
// error: the next read or write tells which). At most seven cancel sources are watched.
IoStatus WaitFd(int fd, short events, Cancels cancels, int64_t deadline_ns);

// Puts fd into non-blocking mode; false on failure.
bool SetNonBlocking(int fd);

}  // namespace brenic::platform
