/*
 * Blocks SIGINT and SIGTERM and later takes them synchronously with sigtimedwait, so no
 * asynchronous handler runs. BlockShutdownSignals must come first, or a signal could be delivered
 * the default way before anyone waits.
 */
#include "platform/base/signals.h"

#include <csignal>
#include <cerrno>
#include <ctime>

namespace brenic::platform {

namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  // SIGPIPE is ignored process-wide, so writes to a closed pipe fail with EPIPE instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = ShutdownSet();
  // The mask applies to the calling thread and is inherited by threads it creates afterwards.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitShutdownSignal(std::chrono::milliseconds timeout) {
  const sigset_t set = ShutdownSet();
  // A negative timeout becomes 0, which only collects a signal that is already pending.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  for (;;) {
    // sigtimedwait takes the pending signal from the set. On timeout it returns -1 with EAGAIN,
    // which ends in 0.
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (errno == EINTR) continue;  // the remaining time is not tracked: an EINTR is rare here
    return 0;
  }
}

}  // namespace brenic::platform
