// ProcessLauncher: the fork and exec under every child of the engine (ChildProcess::Spawn).
// - Every child is killed with the engine, however the engine dies (SIGKILL included): it asks
//   for SIGKILL on its parent's death (PR_SET_PDEATHSIG) before exec, then checks that its parent
//   is still the engine (a parent that died before the request sends nothing; the child then
//   ends at once). A plan may name no signal (a child that ends by itself once its input ends).
// - To the kernel the parent is the thread that forked, not the process: a child started from a
//   thread that ends (a command task, an output's attempt thread) would be killed with it. So
//   every fork happens on one thread, "proc-launcher", that is started on first use and never
//   ends; callers hand it their plan and wait. A process made by fork() starts its own.
// - The fork is vfork: the engine's memory is neither copied nor write-protected, and the
//   launcher waits until the child has exec'd or failed. Between fork and exec the child makes
//   only raw system calls on what the plan holds: handled signals back to their default
//   (SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT always), its own process group, the death signal,
//   the caller's nice value (best effort: the launcher thread's may differ), the descriptors of
//   the plan, every other descriptor from keep_below up close-on-exec, nothing blocked, execve.
// - A failure before or in exec reaches the caller as its errno through a close-on-exec pipe;
//   the failed child is reaped before Launch returns.
// Threads: Launch from any thread; it blocks until the child has exec'd or failed. The launcher
// serves one call at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <vector>

namespace brenic::platform {

struct LaunchPlan {
  struct Fd {
    int source;      // a descriptor of the caller, or -1: /dev/null opened with open_flags
    int target;      // the child's descriptor number
    int open_flags;  // for source -1
  };
  const char* exe = nullptr;
  char* const* argv = nullptr;  // null-terminated
  char* const* envp = nullptr;  // null-terminated
  // Applied in order. Every source must lie at or above keep_below, so no target overwrites a
  // source still to be copied.
  std::vector<Fd> fds;
  int keep_below = 3;  // descriptors from here up are closed at exec
  // Sent to the child when the engine dies, 0 for none. Sent again each time a dying engine's
  // thread that has become the child's parent ends, so only a signal that acts once is fit.
  int death_signal = SIGKILL;
};

class ProcessLauncher {
 public:
  struct Result {
    pid_t pid = -1;  // the child, or -1
    int error = 0;   // errno of the failure when pid is -1
  };
  static Result Launch(const LaunchPlan& plan);
};

}  // namespace brenic::platform
