// ChildProcess: one child process (ffmpeg, ffprobe, a browser), started without a shell.
// - Started by ProcessLauncher in its own process group (the terminal's Ctrl+C reaches only the
//   engine; a kill takes the whole group), with an empty signal mask and
//   SIGPIPE/SIGINT/SIGTERM/SIGHUP/SIGQUIT at their defaults, and every descriptor above 2 closed
//   (except the ones passed on as 3, 4, ...). It gets SIGKILL when the engine dies, however it
//   dies, unless it asked for none (SpawnOptions::death_signal).
// - stdin: /dev/null unless fed; stdout and stderr: pipes to the engine unless discarded.
// - Waits and kills go through a pidfd: the group is killed while the leader is still an unreaped
//   zombie (its pid and pgid cannot be reused then), then the leader is reaped with
//   waitid(P_PIDFD). Nobody else reaps: no SIGCHLD handler, no waitpid(-1) in the engine.
// - Exit codes: the child's own, or 128 + signal number when a signal ended it (SIGKILL -> 137).
// Threads: the owner reaps (WaitExit, KillTree, destructor); one writer thread calls WriteStdin;
// CloseStdin may come from any thread and wakes a blocked writer; the stdout/stderr ends are
// taken once by the reader threads (Lines::Pump or the owner's reader).
// The destructor kills the group and reaps when the child has not been reaped yet.
// The first Spawn ignores SIGPIPE in this process (the engine does so at entry anyway), so writing
// to a child that died, through stdin, a passed descriptor or a FIFO, fails with EPIPE.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/cancel_source.h"
#include "platform/base/unique_fd.h"

namespace brenic::platform {

struct SpawnOptions {
  bool feed_stdin = false;      // a pipe for WriteStdin; else /dev/null
  bool capture_stdout = true;   // a pipe for TakeStdout; else /dev/null
  bool capture_stderr = true;   // a pipe for TakeStderr; else /dev/null
  // Descriptors the child inherits as its 3, 4, ... in this order (a browser's command pipe);
  // every other descriptor above 2 is closed. The caller keeps and closes its own copies.
  std::vector<int> inherit_fds = {};
  // What the child gets when the engine dies: SIGKILL, or 0 for a child that ends by itself at
  // the end of its stdin and must not be cut meanwhile (a recording's remuxer writing the index
  // of its file).
  int death_signal = SIGKILL;
};

// The start failed (missing or non-executable file, no resources). The message names the
// executable, never its arguments (they may hold stream keys).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& exe, int error);
  int Error() const { return error_; }

 private:
  int error_;
};

class ChildProcess {
 public:
  // Starts exe (a path; no PATH search) with argv[0] = exe and the given arguments.
  // Throws SpawnError.
  static std::shared_ptr<ChildProcess> Spawn(const std::string& exe, const std::vector<std::string>& args,
                                             const SpawnOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  // The pidfd: readable once the child has exited (until then, and while unreaped, valid).
  int PidFd() const { return pidfd_.Get(); }

  // Read ends of stdout/stderr (blocking, close-on-exec); an empty fd the second time.
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Writes all bytes to the child's stdin, waiting in poll while the pipe is full.
  // Returns 0, EPIPE (the child closed its end or ended: "write failed"), ECANCELED (CloseStdin
  // was called), ETIMEDOUT (timeout_ms passed with the pipe still full; -1 = no limit) or EBADF
  // (no stdin pipe). One writer thread at a time.
  int WriteStdin(const void* data, size_t size, int timeout_ms = -1);
  // Closes stdin so the child sees EOF. Any thread, repeatable; wakes a blocked writer and closes
  // the fd only after the writer has left (its number can then not be reused under the writer).
  void CloseStdin();

  // Waits up to timeout_ms (-1 = no limit) for the child to exit; on exit kills what is left of
  // its group, reaps, and returns the exit code. nullopt when still running. Owner thread.
  std::optional<int> WaitExit(int timeout_ms);
  // SIGKILL to the whole group, then reaps; returns the exit code. Failures are ignored.
  int KillTree();
  // The orderly end: close stdin (a fed ffmpeg then finishes its files), wait up to wait_ms for
  // the exit, else kill the group. Returns the exit code. Owner thread; repeatable.
  int End(int wait_ms);
  // The exit code once reaped.
  std::optional<int> ExitCode() const;

  // 128 + signal for a signal, else the exit status (from waitid's siginfo).
  static int ExitCodeFrom(int code, int status);

 private:
  ChildProcess() = default;
  int Reap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;  // owner, until taken
  UniqueFd stderr_;  // owner, until taken
  std::mutex write_mu_;           // held by the writer for a whole WriteStdin
  UniqueFd stdin_;                // guarded by write_mu_; non-blocking write end
  std::optional<CancelSource> closing_;  // with a stdin pipe: cancelled by CloseStdin
  std::atomic<bool> reaped_{false};
  std::atomic<int> exit_code_{0};  // valid when reaped_
};

}  // namespace brenic::platform
