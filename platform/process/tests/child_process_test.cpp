#include "platform/base/tests/beside_test_program.h"
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/tests/eventually.h"
#include "platform/process/captured_run.h"
#include "platform/process/lines.h"

namespace brenic::platform {
namespace {

const std::string kHelper = BRENIC_PROC_HELPER;

std::string ReadAll(UniqueFd fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      return text;
    }
  }
}

TEST(ChildProcessTest, ChildGetsOwnGroupCleanSignalsAndOnlyStandardFds) {
  // The engine's state: SIGINT/SIGTERM blocked, SIGPIPE ignored, a descriptor without CLOEXEC.
  sigset_t shutdown, old_mask;
  sigemptyset(&shutdown);
  sigaddset(&shutdown, SIGINT);
  sigaddset(&shutdown, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &shutdown, &old_mask);
  signal(SIGPIPE, SIG_IGN);  // for good: the first Spawn ignores it in this process anyway
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);

  // Killed when the engine dies, unless the caller asks for no signal (a recording's remuxer).
  for (const int death_signal : {SIGKILL, 0}) {
    auto child = ChildProcess::Spawn(kHelper, {"report"}, {.death_signal = death_signal});
    const std::string report = ReadAll(child->TakeStdout());
    EXPECT_EQ(child->WaitExit(-1), 0);
    EXPECT_EQ(report, "fds=0,1,2 pgid_is_pid=1 blocked=0 pipe_ignored=0 death_signal=" +
                          std::to_string(death_signal) + "\n");
  }

  close(leaky);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(ChildProcessTest, InheritedDescriptorsArriveAsThreeAndFourInOrder) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  UniqueFd a_read(a[0]), a_write(a[1]), b_read(b[0]), b_write(b[1]);
  SpawnOptions options;
  options.inherit_fds = {b_write.Get(), a_write.Get()};
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", "echo three >&3; echo four >&4; ls /proc/self/fd >&3"}, options);
  auto report = ChildProcess::Spawn(kHelper, {"report"}, options);
  a_write.Reset();
  b_write.Reset();
  EXPECT_EQ(child->WaitExit(-1), 0);
  // ls lists its own descriptor for the folder as well (3 is the pipe, so it gets 5 or above).
  const std::string three = ReadAll(std::move(b_read));
  EXPECT_EQ(three.substr(0, 6), "three\n");
  EXPECT_NE(three.find("0\n1\n2\n3\n4\n"), std::string::npos) << three;
  EXPECT_EQ(ReadAll(std::move(a_read)), "four\n");

  const std::string text = ReadAll(report->TakeStdout());
  report->WaitExit(-1);
  EXPECT_EQ(text, "fds=0,1,2,3,4 pgid_is_pid=1 blocked=0 pipe_ignored=0 death_signal=9\n");
}

// A browser gets its command pipe as a passed descriptor, never as stdin: writing to it after the
// browser died must fail with EPIPE, not end the writing process by SIGPIPE's default action.
TEST(ChildProcessTest, WritingToADeadChildsPassedPipeFailsWithEpipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  SpawnOptions options;
  options.inherit_fds = {read_end.Get()};
  auto child = ChildProcess::Spawn("/bin/true", {}, options);
  read_end.Reset();
  EXPECT_EQ(child->WaitExit(-1), 0);
  const ssize_t n = ::write(write_end.Get(), "x", 1);
  const int error = errno;
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, EPIPE);
}

TEST(ChildProcessTest, ExitCodesAndSignalsMapLikeAShell) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"exit", "0"}, 0},       {{"exit", "3"}, 3},         {{"exit", "255"}, 255},
      {{"signal", "9"}, 137},   {{"signal", "15"}, 143},
  };
  for (const auto& [args, want] : cases) {
    auto child = ChildProcess::Spawn(kHelper, args, {.capture_stdout = false, .capture_stderr = false});
    EXPECT_EQ(child->WaitExit(-1), want) << args[0] << " " << args[1];
    EXPECT_EQ(child->ExitCode(), want);
    EXPECT_EQ(child->KillTree(), want);  // already reaped: repeatable, no second wait
  }
}

TEST(ChildProcessTest, MissingExecutableThrowsWithoutItsArguments) {
  try {
    ChildProcess::Spawn("/nonexistent/ffmpeg", {"rtmp://host/app/SECRETKEY"});
    FAIL() << "no throw";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.Error(), ENOENT);
    EXPECT_EQ(std::string(e.what()).find("SECRETKEY"), std::string::npos) << e.what();
  }
}

TEST(ChildProcessTest, ClosingStdinEndsCat) {
  auto child = ChildProcess::Spawn("/bin/cat", {}, {.feed_stdin = true, .capture_stderr = false});
  EXPECT_EQ(child->WriteStdin("hello\n", 6), 0);
  child->CloseStdin();
  child->CloseStdin();
  EXPECT_EQ(ReadAll(child->TakeStdout()), "hello\n");
  EXPECT_EQ(child->WaitExit(-1), 0);
  EXPECT_EQ(child->WriteStdin("x", 1), ECANCELED);
}

TEST(ChildProcessTest, EndClosesStdinThenKillsWhatDoesNotExit) {
  auto cat = ChildProcess::Spawn("/bin/cat", {}, {.feed_stdin = true, .capture_stdout = false});
  EXPECT_EQ(cat->End(60000), 0);
  auto sleeper = ChildProcess::Spawn("/bin/sleep", {"100"}, {.feed_stdin = true});
  EXPECT_EQ(sleeper->End(50), 137);  // stdin closed, still running after the bound: killed
  EXPECT_EQ(sleeper->End(50), 137);
}

TEST(ChildProcessTest, CloseStdinFromAnotherThreadWakesABlockedWriter) {
  // cat's stdout is never read, so both pipes fill and the writer blocks in poll.
  auto child = ChildProcess::Spawn("/bin/cat", {}, {.feed_stdin = true, .capture_stderr = false});
  int result = -1;
  std::thread writer([&] {
    const std::string block(4 << 20, 'v');
    result = child->WriteStdin(block.data(), block.size());
  });
  child->CloseStdin();
  writer.join();
  EXPECT_EQ(result, ECANCELED);
  const int code = child->KillTree();  // 0 when the close came before the first write
  EXPECT_TRUE(code == 0 || code == 137) << code;
}

TEST(ChildProcessTest, WriteToAnExitedChildGivesEpipe) {
  auto child = ChildProcess::Spawn(kHelper, {"exit", "0"}, {.feed_stdin = true});
  EXPECT_EQ(child->WaitExit(-1), 0);
  EXPECT_EQ(child->WriteStdin("frame", 5), EPIPE);
}

TEST(ChildProcessTest, WriteTimesOutWhenTheChildDoesNotRead) {
  auto child = ChildProcess::Spawn("/bin/sleep", {"100"}, {.feed_stdin = true});
  const std::string block(4 << 20, 'v');
  EXPECT_EQ(child->WriteStdin(block.data(), block.size(), 1), ETIMEDOUT);
}

TEST(ChildProcessTest, KillTreeAlsoEndsAGrandchild) {
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", "sleep 100 & echo $!; wait"}, {.capture_stderr = false});
  UniqueFd out = child->TakeStdout();
  char buf[32] = {};
  ASSERT_GT(::read(out.Get(), buf, sizeof buf - 1), 0);  // the grandchild's pid: it is running
  EXPECT_EQ(child->WaitExit(0), std::nullopt);
  EXPECT_EQ(child->KillTree(), 137);
  // The grandchild holds the pipe's write end too: EOF means it is gone.
  EXPECT_EQ(ReadAll(std::move(out)), "");
}

TEST(ChildProcessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto child = ChildProcess::Spawn("/bin/sleep", {"100"});
    pid = child->Pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: no zombie left
  EXPECT_EQ(errno, ESRCH);
}

// The engine killed outright (no destructor runs): none of its children may live on and keep
// its ports. The helper starts its child from a thread that has ended by then, as an output's
// attempt thread or a command task does.
TEST(ChildProcessTest, AChildDiesWithItsKilledParent) {
  auto parent = ChildProcess::Spawn(kHelper, {"orphan"}, {.capture_stderr = false});
  UniqueFd out = parent->TakeStdout();
  char buf[32] = {};
  ASSERT_GT(::read(out.Get(), buf, sizeof buf - 1), 0);
  const pid_t sleeper = std::atoi(buf);
  ASSERT_GT(sleeper, 0);
  // The helper never reaps it, so the pid is the sleeper's until the helper is gone.
  UniqueFd sleeper_fd(static_cast<int>(syscall(SYS_pidfd_open, sleeper, 0)));
  ASSERT_TRUE(sleeper_fd) << std::strerror(errno);
  ASSERT_EQ(kill(parent->Pid(), SIGKILL), 0);  // the parent alone: the sleeper has its own group
  pollfd gone{sleeper_fd.Get(), POLLIN, 0};
  const int ready = poll(&gone, 1, 60000);
  if (ready != 1) syscall(SYS_pidfd_send_signal, sleeper_fd.Get(), SIGKILL, nullptr, 0);
  EXPECT_EQ(ready, 1) << "the child outlived its parent";
  EXPECT_EQ(parent->WaitExit(-1), 137);
}

// To the kernel a child's parent is the thread that started it; the child must live on when that
// thread ends.
TEST(ChildProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  std::shared_ptr<ChildProcess> child;
  int tid = 0;
  std::thread([&] {
    tid = static_cast<int>(syscall(SYS_gettid));
    child = ChildProcess::Spawn("/bin/cat", {}, {.feed_stdin = true, .capture_stderr = false});
  }).join();
  // The thread leaves the task list only after its exit, which sends the death signals.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 60000 && access(task.c_str(), F_OK) == 0; ++i) usleep(1000);
  ASSERT_NE(access(task.c_str(), F_OK), 0);
  ASSERT_EQ(child->WriteStdin("ping\n", 5), 0);
  child->CloseStdin();
  EXPECT_EQ(ReadAll(child->TakeStdout()), "ping\n");
  EXPECT_EQ(child->WaitExit(-1), 0);
}

TEST(ChildProcessTest, AChildGetsTheNiceValueOfTheThreadThatStartedIt) {
  ChildProcess::Spawn("/bin/true", {}, {.capture_stdout = false, .capture_stderr = false})->WaitExit(-1);
  std::string text;
  int want = 0;
  std::thread([&] {
    errno = 0;
    want = std::min(19, getpriority(PRIO_PROCESS, 0) + 3);
    ASSERT_EQ(errno, 0);
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, want), 0);  // this thread only; raising it is always allowed
    auto child = ChildProcess::Spawn(kHelper, {"nice"}, {.capture_stderr = false});
    text = ReadAll(child->TakeStdout());
    child->WaitExit(-1);
  }).join();
  EXPECT_EQ(text, std::to_string(want) + "\n");
}

TEST(RunCapturedTest, CollectsBothStreamsWithoutDeadlock) {
  const std::string script =
      "printf E >&2; printf O; head -c 204800 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o; exit 4";
  const CapturedRun run = RunCaptured("/bin/sh", {"-c", script}, 30000);
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.err.size(), 204801u);
  EXPECT_EQ(run.out.size(), 204801u);
  EXPECT_EQ(run.err.substr(0, 2), "Ee");
  EXPECT_EQ(run.out.substr(0, 2), "Oo");
  EXPECT_GE(run.ms, 0);
}

TEST(RunCapturedTest, StdinReadsEofAndLeftoverBackgroundChildrenAreKilled) {
  // Without the group kill after the leader's exit, the sleeper would hold stdout open for 100 s.
  const CapturedRun run = RunCaptured("/bin/sh", {"-c", "sleep 100 & read x; echo rc=$?"}, 30000);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "rc=1\n");
}

TEST(RunCapturedTest, ADescendantThatLeftTheGroupCannotHoldTheRunOpen) {
  // setsid takes the sleeper out of the group killed at the exit; it keeps stdout open. The shell
  // exits only once the sleeper leads its own group (field 5 of its stat).
  const std::string script =
      "setsid sleep 1000 & p=$!; while [ \"$(cut -d' ' -f5 /proc/$p/stat)\" != \"$p\" ]; do sleep 0.01; done; echo $p";
  const CapturedRun run = RunCaptured("/bin/sh", {"-c", script}, 60000);
  const int pid = std::atoi(run.out.c_str());
  if (pid > 0) kill(pid, SIGKILL);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_GT(pid, 0) << run.out;
}

TEST(RunCapturedTest, TimeOutKillsTheGroup) {
  char dir[] = "/tmp/brenic-run-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pid_file = std::string(dir) + "/pid";
  const CapturedRun run =
      RunCaptured("/bin/sh", {"-c", "sleep 100 & echo $! > '" + pid_file + "'; echo started >&2; wait"}, 1000);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_EQ(run.err, "");
  // On a stalled machine the shell may be killed before it wrote the sleeper's pid: then there
  // is nothing left to look at.
  int pid = 0;
  if (FILE* f = fopen(pid_file.c_str(), "r")) {
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
  }
  bool gone = pid <= 0;
  for (int i = 0; i < 10000 && !gone; ++i) {
    char state = 0;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (FILE* s = fopen(stat.c_str(), "r")) {
      gone = fscanf(s, "%*d %*s %c", &state) == 1 && (state == 'Z' || state == 'X');
      fclose(s);
    } else {
      gone = true;
    }
    if (!gone) usleep(1000);
  }
  EXPECT_TRUE(gone);
  unlink(pid_file.c_str());
  rmdir(dir);
}

// Gone, or a zombie nobody reaps (its group leader's parent is this process).
bool Ended(int pid) {
  char state = 0;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  FILE* s = fopen(stat.c_str(), "r");
  if (!s) return true;
  const bool ended = fscanf(s, "%*d %*s %c", &state) == 1 && (state == 'Z' || state == 'X');
  fclose(s);
  return ended;
}

// An owner that stops must not wait out the run: the cancel kills the whole group at once, also
// a run that never writes a line; a cancel that already fired starts nothing.
TEST(RunCapturedTest, ACancelKillsTheGroupAtOnce) {
  char dir[] = "/tmp/brenic-run-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pid_file = std::string(dir) + "/pid";
  CancelSource cancel;
  CapturedRun run;
  std::thread runner([&] {
    run = RunCaptured("/bin/sh", {"-c", "sleep 1000 & echo $! > '" + pid_file + ".new'; mv '" + pid_file + ".new' '" +
                                            pid_file + "'; wait"},
                      3600000, &cancel);
  });
  int pid = 0;
  ASSERT_TRUE(::brenic::testing::Eventually([&] {
    FILE* f = fopen(pid_file.c_str(), "r");
    if (!f) return false;
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
    return pid > 0;
  })) << "the shell never started its sleeper";
  cancel.Cancel();
  runner.join();
  EXPECT_TRUE(run.cancelled);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_TRUE(::brenic::testing::Eventually([&] { return Ended(pid); })) << "sleeper " << pid << " outlived the cancel";

  const std::string marker = std::string(dir) + "/ran";
  const CapturedRun never = RunCaptured("/bin/sh", {"-c", "touch '" + marker + "'"}, 30000, &cancel);
  EXPECT_TRUE(never.cancelled);
  EXPECT_EQ(access(marker.c_str(), F_OK), -1);
  unlink(pid_file.c_str());
  rmdir(dir);
}

struct PumpResult {
  std::vector<std::string> lines;
  int exit_code;
};

PumpResult PumpOf(const std::vector<std::string>& args, bool throw_first = false) {
  auto child = ChildProcess::Spawn(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                                   {.capture_stdout = false});
  PumpResult result;
  Thread pump = Lines::Pump(child->TakeStderr(), [&](const std::string& line) {
    result.lines.push_back(line);
    if (throw_first) throw std::runtime_error("callback failed");
  }, "out-stderr-rtmp-1");
  result.exit_code = child->WaitExit(-1).value_or(-1);
  EXPECT_TRUE(pump.Join(std::chrono::seconds(60)));
  return result;
}

TEST(LinesTest, PumpDeliversDecodedLinesFromTheChild) {
  const PumpResult r = PumpOf({kHelper, "err", "frame= 1\rframe= 2\r\nbad \xFF byte\nlast"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"frame= 1", "frame= 2", "bad \xEF\xBF\xBD byte", "last"}));
}

TEST(LinesTest, ThrowingCallbackStopsCallbacksButTheChildStillDrains) {
  // 2 MB of stderr: far more than a pipe holds, so the child only exits if the pump keeps reading.
  const PumpResult r = PumpOf({"/bin/sh", "-c", "yes line | head -c 2000000 >&2"}, true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{"line"});
}

}  // namespace
}  // namespace brenic::platform
