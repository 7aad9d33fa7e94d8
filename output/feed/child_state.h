// How far an encoder child has got, as its feeding threads see it: they do not own the child
// (only the supervisor reaps and kills), so they look at its pidfd; and how much of its output
// its reader takes at once. Any thread.
#pragma once

#include <poll.h>

#include <cstddef>

#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/process/child_process.h"

namespace brenic::engine::output {

// Bytes a reader asks for in one read of the child's output.
inline constexpr std::size_t kChildReadChunk = 65536;

// True once the child has exited (reaped or not).
inline bool HasExited(const platform::ChildProcess& child) {
  if (child.ExitCode()) return true;
  pollfd fd{child.PidFd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

// True when the child has exited or does so within ms. A write that broke because the encoder
// ended is the end's business, not a write error: the exit text says more.
inline bool EndedWithin(const platform::ChildProcess& child, int32_t ms) {
  return platform::WaitFd(child.PidFd(), POLLIN, {}, platform::MonoNowNs() + ms * platform::kNsPerMs) ==
         platform::IoStatus::Done;
}

}  // namespace brenic::engine::output
