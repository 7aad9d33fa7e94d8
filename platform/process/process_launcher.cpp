#include "platform/process/process_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/base/thread.h"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the kernel sigaction layout below is that of x86-64 and arm64"
#endif

namespace brenic::platform {

namespace {

// The kernel's struct sigaction (x86-64 and arm64 both have sa_restorer).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

constexpr int kSignals = 64;
constexpr size_t kMaskBytes = sizeof(uint64_t);

// What the child reads between vfork and exec; all of it made before the fork.
struct ChildArgs {
  const LaunchPlan* plan;
  const LaunchPlan::Fd* fds;  // the plan's, as a plain array
  size_t fd_count;
  int report;        // write end of the status pipe, above every target
  pid_t parent;      // the engine's pid
  bool set_nice;
  int nice;          // the caller's
  int fd_limit;      // for the descriptor loop when close_range is missing
};

bool AlwaysDefault(int sig) {
  return sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
}

// The child shares the engine's memory until exec: no sanitizer bookkeeping, no library state,
// only system calls on the arguments.
#define BRENIC_VFORK_CHILD \
  __attribute__((noinline, no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))

[[noreturn]] BRENIC_VFORK_CHILD void ChildFail(const ChildArgs& a, int error) {
  syscall(SYS_write, a.report, &error, sizeof error);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] BRENIC_VFORK_CHILD void ChildMain(const ChildArgs& a) {
  // A handler of the engine must never run here: every handled signal goes back to its default
  // while everything is still blocked (the launcher blocked all before the fork).
  for (int sig = 1; sig <= kSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &old, kMaskBytes) != 0) continue;
    const bool handled = old.handler != SIG_DFL && old.handler != SIG_IGN;
    if (!handled && !AlwaysDefault(sig)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kMaskBytes);
  }
  if (syscall(SYS_setpgid, 0, 0) != 0) ChildFail(a, errno);
  if (a.plan->death_signal != 0) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, a.plan->death_signal, 0, 0, 0) != 0) ChildFail(a, errno);
    // The engine may have died before the request: then nobody sends the signal.
    if (syscall(SYS_getppid) != a.parent) ChildFail(a, ESRCH);
  }
  if (a.set_nice) syscall(SYS_setpriority, PRIO_PROCESS, 0, a.nice);
  for (size_t i = 0; i < a.fd_count; ++i) {
    const LaunchPlan::Fd& f = a.fds[i];
    long source = f.source;
    if (source < 0) {
      source = syscall(SYS_openat, AT_FDCWD, "/dev/null", f.open_flags, 0);
      if (source < 0) ChildFail(a, errno);
    }
    if (source == f.target) {
      if (syscall(SYS_fcntl, f.target, F_SETFD, 0) != 0) ChildFail(a, errno);
    } else if (syscall(SYS_dup3, source, f.target, 0) < 0) {
      ChildFail(a, errno);
    }
    if (f.source < 0 && source != f.target) syscall(SYS_close, source);
  }
  // Close-on-exec rather than closed: the status pipe must stay open until exec.
  if (syscall(SYS_close_range, a.plan->keep_below, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = a.plan->keep_below; fd < a.fd_limit; ++fd) {
      if (fd != a.report) syscall(SYS_close, fd);
    }
  }
  const uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kMaskBytes);
  syscall(SYS_execve, a.plan->exe, a.plan->argv, a.plan->envp);
  ChildFail(a, errno);
}

// vfork with every signal blocked in this thread (also the C library's own), so that no handler
// can run in the child before it has reset them. Returns the pid, or -1 with errno.
pid_t ForkExec(const ChildArgs& args) {
  const uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kMaskBytes);
  const pid_t pid = vfork();
  if (pid == 0) ChildMain(args);
  const int error = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kMaskBytes);
  errno = error;
  return pid;
}

// The one thread that forks. Never stopped: it is the parent of every child until the process
// ends.
class Launcher {
 public:
  Launcher() : owner_(getpid()), thread_("proc-launcher", [this] { Loop(); }) {}

  pid_t Owner() const { return owner_; }

  // Runs ForkExec on the launcher thread; returns the pid, or -1 and sets error.
  pid_t Run(const ChildArgs& args, int& error) {
    Job job{&args};
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    wake_.notify_all();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return job.done; });
    error = job.error;
    return job.pid;
  }

 private:
  struct Job {
    const ChildArgs* args;
    pid_t pid = -1;
    int error = 0;
    bool done = false;  // guarded by mu_
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      const pid_t pid = ForkExec(*job->args);
      const int error = errno;
      lock.lock();
      job->pid = pid;
      job->error = pid < 0 ? error : 0;
      job->done = true;
      done_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable wake_;  // a job came
  std::condition_variable done_;  // a job ended
  std::deque<Job*> jobs_;         // guarded by mu_
  Thread thread_;
};

Launcher& TheLauncher() {
  static std::mutex mu;
  static Launcher* launcher = nullptr;  // never freed: its thread must outlive every child
  std::lock_guard lock(mu);
  // After fork() the launcher thread is not in this process any more: start another.
  if (!launcher || launcher->Owner() != getpid()) launcher = new Launcher();
  return *launcher;
}

int FdLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

ProcessLauncher::Result ProcessLauncher::Launch(const LaunchPlan& plan) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {-1, errno};
  // The write end above every target, so no dup in the child lands on it.
  const int report = fcntl(p[1], F_DUPFD_CLOEXEC, std::max(10, plan.keep_below));
  const int dup_error = errno;
  close(p[1]);
  if (report < 0) {
    close(p[0]);
    return {-1, dup_error};
  }
  ChildArgs args{&plan, plan.fds.data(), plan.fds.size(), report, getpid(), false, 0, FdLimit()};
  errno = 0;
  args.nice = getpriority(PRIO_PROCESS, 0);  // the calling thread's
  args.set_nice = errno == 0;

  int error = 0;
  const pid_t pid = TheLauncher().Run(args, error);
  close(report);
  if (pid < 0) {
    close(p[0]);
    return {-1, error};
  }
  // EOF: the child exec'd. An errno: it failed and exits.
  int reported = 0;
  ssize_t n;
  do {
    n = read(p[0], &reported, sizeof reported);
  } while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n == static_cast<ssize_t>(sizeof reported)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, reported != 0 ? reported : EIO};
  }
  return {pid, 0};
}

}  // namespace brenic::platform
