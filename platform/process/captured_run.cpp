#include "platform/process/captured_run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/mono_time.h"
#include "platform/process/child_process.h"

namespace brenic::platform {

namespace {

// How long the pipes may stay idle and open after the leader's exit.
constexpr int64_t kDrainGraceNs = kNsPerSecond;

// Keeps the last kMaxCaptured bytes once text is longer than limit. While reading, the limit is
// twice that, so the front is cut only now and then.
void KeepTail(std::string& text, size_t limit) {
  if (text.size() > limit) text.erase(0, text.size() - kMaxCaptured);
}

}  // namespace

CapturedRun RunCaptured(const std::string& exe, const std::vector<std::string>& args, int timeout_ms,
                        const CancelSource* cancel) {
  CapturedRun result;
  if (cancel && cancel->IsCancelled()) {
    result.cancelled = true;
    return result;
  }
  const int64_t start = MonoNowNs();
  const int64_t deadline = start + static_cast<int64_t>(std::max(timeout_ms, 0)) * kNsPerMs;
  auto child = ChildProcess::Spawn(exe, args);
  UniqueFd out = child->TakeStdout();
  UniqueFd err = child->TakeStderr();
  bool exited = false;
  int64_t drain_until = 0;  // once exited
  char buf[16 * 1024];
  while (out || err || !exited) {
    pollfd fds[4];
    nfds_t n = 0;
    const int pid_slot = exited ? -1 : static_cast<int>(n);
    if (!exited) fds[n++] = {child->PidFd(), POLLIN, 0};
    const int cancel_slot = cancel ? static_cast<int>(n) : -1;
    if (cancel_slot >= 0) fds[n++] = {cancel->Fd(), POLLIN, 0};
    const int out_slot = out ? static_cast<int>(n) : -1;
    if (out) fds[n++] = {out.Get(), POLLIN, 0};
    const int err_slot = err ? static_cast<int>(n) : -1;
    if (err) fds[n++] = {err.Get(), POLLIN, 0};
    int wait_ms = 0;
    if (!exited) {
      const int64_t left = deadline - MonoNowNs();
      if (left <= 0) {
        child->KillTree();
        result = CapturedRun{};
        result.timed_out = true;
        result.ms = static_cast<double>(MonoNowNs() - start) / kNsPerMs;
        return result;
      }
      wait_ms = PollTimeoutMs(left);
    } else {
      wait_ms = PollTimeoutMs(drain_until - MonoNowNs());
    }
    const int ready = poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    // Once the leader has exited and its group is killed, EOF normally follows at once. A
    // descendant that left the group may hold a pipe open: stop once the pipes were idle for the
    // grace, or, when it keeps writing, at the run's deadline.
    if (exited) {
      const int64_t now = MonoNowNs();
      if ((ready == 0 && now >= drain_until) || now >= std::max(drain_until, deadline)) break;
    }
    if (ready <= 0) continue;
    if (cancel_slot >= 0 && fds[cancel_slot].revents != 0) {
      if (exited) break;  // its exit code stands; only the drain is cut short
      child->KillTree();
      result = CapturedRun{};
      result.cancelled = true;
      result.ms = static_cast<double>(MonoNowNs() - start) / kNsPerMs;
      return result;
    }
    const auto drain = [&](int slot, UniqueFd& fd, std::string& text) {
      if (slot < 0 || fds[slot].revents == 0) return;
      const ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<size_t>(got));
        KeepTail(text, 2 * kMaxCaptured);
      } else if (got == 0 || errno != EINTR) {
        fd.Reset();
      }
    };
    drain(err_slot, err, result.err);
    drain(out_slot, out, result.out);
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      result.exit_code = child->WaitExit(0).value_or(-1);
      exited = true;
      drain_until = MonoNowNs() + kDrainGraceNs;
    }
  }
  if (!exited) result.exit_code = child->KillTree();
  KeepTail(result.err, kMaxCaptured);
  KeepTail(result.out, kMaxCaptured);
  result.ms = static_cast<double>(MonoNowNs() - start) / kNsPerMs;
  return result;
}

}  // namespace brenic::platform
