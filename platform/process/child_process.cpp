#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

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
  SpawnSetup setup;

  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  IgnoreSigpipeOnce();
  Pipe in, out, err;
  if (options.feed_stdin) {
    try {
      child->closing_.emplace();
    } catch (const std::system_error& e) {
      throw SpawnError("eventfd", e.code().value());
    }
    in = MakePipe(true);
    posix_spawn_file_actions_adddup2(&setup.actions, in.read.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_stdout) {
    out = MakePipe(false);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.Get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    err = MakePipe(false);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.Get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Passed descriptors are first copied above every target number, so no dup2 onto 3, 4, ...
  // can overwrite a source still to be copied; the copies are close-on-exec and die with us.
  std::vector<UniqueFd> passed;
  const int first_free = 3 + static_cast<int>(options.inherit_fds.size());
  for (size_t i = 0; i < options.inherit_fds.size(); ++i) {
    UniqueFd copy(fcntl(options.inherit_fds[i], F_DUPFD_CLOEXEC, std::max(10, first_free)));
    if (!copy) throw SpawnError("inherited descriptor", errno);
    posix_spawn_file_actions_adddup2(&setup.actions, copy.Get(), 3 + static_cast<int>(i));
    passed.push_back(std::move(copy));
  }
  // Our descriptors are close-on-exec already; this also covers ones a library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_free);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) throw SpawnError(exe, rc);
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
