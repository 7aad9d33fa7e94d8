#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/process/process_launcher.h"

#ifndef P_PIDFD
#define P_PIDFD 3  // linux/wait.h; glibc 2.36 does not export it
#endif

extern char** environ;

namespace brenic::platform {

namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe MakePipe(bool nonblocking_write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw SpawnError("pipe", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // A blocking write end would leave a writer stuck where CloseStdin cannot wake it.
  if (nonblocking_write && !SetNonBlocking(p.write.Get())) throw SpawnError("pipe", errno);
  return p;
}

// A copy of fd above every descriptor number the child is given, close-on-exec (the child's
// dup makes the kept copy).
UniqueFd CopyAbove(int fd, int floor, const char* what) {
  UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, floor));
  if (!copy) throw SpawnError(what, errno);
  return copy;
}

void IgnoreSigpipeOnce() {
  // The engine ignores SIGPIPE process-wide; a process that starts a child without the host's
  // set-up (tests, tools) gets the same, so a dead child shows as EPIPE, never as a kill. Any
  // child counts: besides stdin, a passed descriptor or a FIFO the child opens can be written to.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

SpawnError::SpawnError(const std::string& exe, int error)
    : std::runtime_error("cannot start " + exe + ": " + std::strerror(error)), error_(error) {}

std::shared_ptr<ChildProcess> ChildProcess::Spawn(const std::string& exe, const std::vector<std::string>& args,
                                                  const SpawnOptions& options) {
  std::shared_ptr<ChildProcess> child(new ChildProcess());
  IgnoreSigpipeOnce();
  LaunchPlan plan;
  plan.keep_below = 3 + static_cast<int>(options.inherit_fds.size());
  plan.death_signal = options.death_signal;
  // Every descriptor the child copies from lies above every number it is given, so no copy
  // overwrites a source still to be copied.
  const int floor = std::max(10, plan.keep_below);
  std::vector<UniqueFd> sources;  // the child-side copies; ours close after the launch
  auto give = [&](int fd, int target, const char* what) {
    sources.push_back(CopyAbove(fd, floor, what));
    plan.fds.push_back({sources.back().Get(), target, 0});
  };
  Pipe in, out, err;
  if (options.feed_stdin) {
    try {
      child->closing_.emplace();
    } catch (const std::system_error& e) {
      throw SpawnError("eventfd", e.code().value());
    }
    in = MakePipe(true);
    give(in.read.Get(), 0, "pipe");
    in.read.Reset();
  } else {
    plan.fds.push_back({-1, 0, O_RDONLY});
  }
  if (options.capture_stdout) {
    out = MakePipe(false);
    give(out.write.Get(), 1, "pipe");
    out.write.Reset();
  } else {
    plan.fds.push_back({-1, 1, O_WRONLY});
  }
  if (options.capture_stderr) {
    err = MakePipe(false);
    give(err.write.Get(), 2, "pipe");
    err.write.Reset();
  } else {
    plan.fds.push_back({-1, 2, O_WRONLY});
  }
  for (size_t i = 0; i < options.inherit_fds.size(); ++i) {
    give(options.inherit_fds[i], 3 + static_cast<int>(i), "inherited descriptor");
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = environ;

  const ProcessLauncher::Result launched = ProcessLauncher::Launch(plan);
  if (launched.pid < 0) throw SpawnError(exe, launched.error);
  const pid_t pid = launched.pid;
  child->pid_ = pid;
  // Nobody reaps but us, so the pid stays ours (at worst a zombie) until waitid below.
  // glibc 2.36 declares pidfd_open without C linkage for C++: call it directly.
  child->pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!child->pidfd_) {
    const int error = errno;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    child->reaped_ = true;
    throw SpawnError(exe, error);
  }
  child->stdin_ = std::move(in.write);
  child->stdout_ = std::move(out.read);
  child->stderr_ = std::move(err.read);
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) KillTree();
}

UniqueFd ChildProcess::TakeStdout() { return std::move(stdout_); }
UniqueFd ChildProcess::TakeStderr() { return std::move(stderr_); }

int ChildProcess::WriteStdin(const void* data, size_t size, int timeout_ms) {
  std::lock_guard lock(write_mu_);
  if (!stdin_) return closing_ && closing_->IsCancelled() ? ECANCELED : EBADF;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (closing_->IsCancelled()) return ECANCELED;
    const ssize_t n = ::write(stdin_.Get(), p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;  // EPIPE once the reader is gone
    // POLLERR on the write end means the reader is gone: the next write reports EPIPE.
    const int64_t deadline = timeout_ms < 0 ? 0 : MonoNowNs() + int64_t{timeout_ms} * kNsPerMs;
    switch (WaitFd(stdin_.Get(), POLLOUT, {&*closing_}, deadline)) {
      case IoStatus::Done: break;
      case IoStatus::TimedOut: return ETIMEDOUT;
      case IoStatus::Cancelled: return ECANCELED;
      default: return errno != 0 ? errno : EIO;
    }
  }
  return 0;
}

void ChildProcess::CloseStdin() {
  if (closing_) closing_->Cancel();  // wakes a writer waiting for room
  std::lock_guard lock(write_mu_);   // the writer has left once we hold it
  stdin_.Reset();
}

std::optional<int> ChildProcess::WaitExit(int timeout_ms) {
  if (reaped_) return exit_code_.load();
  pollfd fd{pidfd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&fd, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // The leader has exited but is not reaped: its group id cannot be reused, so killing what is
  // left of the group cannot hit a stranger.
  kill(-pid_, SIGKILL);
  return Reap();
}

int ChildProcess::KillTree() {
  if (reaped_) return exit_code_.load();
  kill(-pid_, SIGKILL);  // leader unreaped: the pgid is still ours
  return Reap();
}

int ChildProcess::End(int wait_ms) {
  CloseStdin();
  if (auto code = WaitExit(wait_ms)) return *code;
  return KillTree();
}

std::optional<int> ChildProcess::ExitCode() const {
  if (!reaped_) return std::nullopt;
  return exit_code_.load();
}

int ChildProcess::ExitCodeFrom(int code, int status) {
  if (code == CLD_KILLED || code == CLD_DUMPED) return 128 + status;
  return status;
}

int ChildProcess::Reap() {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  exit_code_ = rc == 0 ? ExitCodeFrom(info.si_code, info.si_status) : -1;
  reaped_ = true;
  return exit_code_.load();
}

}  // namespace brenic::platform
