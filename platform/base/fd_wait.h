// Waits on descriptors that a cancel can break: every wait is one poll() on the descriptor plus
// the given cancel sources, bounded by an optional CLOCK_MONOTONIC deadline (MonoNowNs, ns;
// 0 = none). Used by sockets and child-process pipes alike. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/base/cancel_source.h"

namespace brenic::platform {

enum class IoStatus { Done, Closed, Cancelled, TimedOut, Failed };

using Cancels = std::initializer_list<const CancelSource*>;

// Waits until fd is ready for events (POLLIN / POLLOUT). Done when ready (also on hang-up or
// error: the next read or write tells which). At most seven cancel sources are watched.
IoStatus WaitFd(int fd, short events, Cancels cancels, int64_t deadline_ns);

// Writes all size bytes to a non-blocking fd, waiting in WaitFd while it is full and looping over
// partial writes (EINTR retried). Done when everything went out; Closed on EPIPE (the reader is
// gone; SIGPIPE must be ignored or blocked); Cancelled / TimedOut as WaitFd, with part of the
// bytes maybe written; Failed on any other error (errno kept). *written, when given, gets the
// count of bytes that went out.
IoStatus WriteAll(int fd, const void* data, size_t size, Cancels cancels, int64_t deadline_ns,
                  size_t* written = nullptr);

// Puts fd into non-blocking mode; false on failure.
bool SetNonBlocking(int fd);

}  // namespace brenic::platform
