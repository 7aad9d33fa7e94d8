// The program's entry mechanics in a real process: signals blocked on the waiting thread,
// standard descriptors, and the console lines' fixed forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/allocation_tracer.h"
#include "host/console_lines.h"
#include "host/shutdown_wait.h"
#include "host/standard_descriptors.h"
#include "platform/base/mono_time.h"
#include "platform/base/signals.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// The signals are blocked on the test's own thread only; thread-directed signals then stay
// pending for it, as process-directed ones do in the program where every thread blocks them.
class ShutdownWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &saved_), 0);
  }
  void TearDown() override {
    while (platform::WaitShutdownSignal(std::chrono::milliseconds(0)) != 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  static bool Pending(int sig) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 1;
  }
  sigset_t saved_{};
};

TEST_F(ShutdownWaitTest, ASignalFromStartUpEndsTheFirstWaitWithoutAHealthLine) {
  for (int sig : {SIGINT, SIGTERM}) {
    ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
    int periods = 0;
    EXPECT_EQ(ShutdownWait::Run(0, platform::MonoNowNs(), [&] { ++periods; }), ShutdownCause::Signal);
    EXPECT_EQ(periods, 0);
  }
}

TEST_F(ShutdownWaitTest, FullPeriodsCallBackUntilASignalAndLaterSignalsChangeNothing) {
  const pthread_t self = pthread_self();
  int periods = 0;
  const auto cause = ShutdownWait::Run(
      0, platform::MonoNowNs(),
      [&] {
        if (++periods == 2) pthread_kill(self, SIGTERM);
      },
      std::chrono::milliseconds(20));
  EXPECT_EQ(cause, ShutdownCause::Signal);
  EXPECT_EQ(periods, 2);
  // A second Ctrl+C during the shut-down: pending, the process lives on.
  ASSERT_EQ(pthread_kill(self, SIGINT), 0);
  EXPECT_TRUE(Pending(SIGINT));
}

TEST_F(ShutdownWaitTest, TheRunTimeEndsTheWaitSilently) {
  // Started 2 s ago with a 1 s run time: over at once.
  int periods = 0;
  EXPECT_EQ(ShutdownWait::Run(1, platform::MonoNowNs() - 2'000'000'000, [&] { ++periods; }),
            ShutdownCause::RunTimeOver);
  EXPECT_EQ(periods, 0);
  // A run time shorter than one period: no full period, no call.
  EXPECT_EQ(ShutdownWait::Run(1, platform::MonoNowNs(), [&] { ++periods; }, std::chrono::seconds(30)),
            ShutdownCause::RunTimeOver);
  EXPECT_EQ(periods, 0);
  // The largest run time is no overflow: a pending signal still ends it.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  EXPECT_EQ(ShutdownWait::Run(INT32_MAX, platform::MonoNowNs(), nullptr), ShutdownCause::Signal);
}

TEST(StandardDescriptorsTest, AClosedStdoutGetsDevNull) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    ::close(1);
    const bool ok = EnsureStandardDescriptors();
    char target[64] = {};
    const bool stdout_null = ::readlink("/proc/self/fd/1", target, sizeof target - 1) > 0 &&
                             std::string(target) == "/dev/null";
    const bool stdin_open = ::fcntl(0, F_GETFD) != -1;
    _exit(ok && stdout_null && stdin_open ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ConsoleLinesTest, FixedFormsAndKeyOrder) {
  EXPECT_EQ(RemovalLine(-2147467259), R"({"event":"vcamRemoved","hr":-2147467259})");
  EXPECT_EQ(RecordingLine("/tmp/Über <a>&.mp4"),
            R"({"event":"recording","path":"/tmp/\u00DCber \u003Ca\u003E\u0026.mp4"})");
  EXPECT_EQ(ListeningLine(8123, std::string("tok"), "WARP (software)"),
            R"x({"event":"listening","url":"ws://127.0.0.1:8123/v1","port":8123,"token":"tok","adapter":"WARP (software)"})x");
  EXPECT_EQ(ListeningLine(1, std::nullopt, "Ä <b>"),
            R"({"event":"listening","url":"ws://127.0.0.1:1/v1","port":1,"token":null,"adapter":"Ä <b>"})");

  const std::string health_line = HealthLine(std::time(nullptr), json::object{{"fps", 30}, {"ticks", 5}});
  EXPECT_TRUE(std::regex_match(
      health_line, std::regex(R"(\{"event":"health","t":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","health":\{"fps":30,"ticks":5\}\})")))
      << health_line;

  const json::object health{{"fps", 30}, {"cpu", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(StoppedLine(health, json::array{json::object{{"name", "Camera 1"}}}, json::array{}),
            R"({"event":"stopped","health":{"fps":30,"cpu":"NaN"},"inputs":[{"name":"Camera 1"}],"audio":[]})");
}

TEST(ConsoleLinesTest, SortableLocalTimeIsZeroPadded) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(SortableLocalTime(0), "1970-01-01T00:00:00");
  EXPECT_EQ(SortableLocalTime(1'000'000'000), "2001-09-09T01:46:40");
}

TEST(ConsoleLinesTest, AllocationTrace) {
  AllocationTracer tracer;
  EXPECT_EQ(AllocationTraceLines(tracer, 4242),
            std::vector<std::string>{"allocation trace: 0.0 MB sampled; GCs gen0/1/2 = 0/0/0; render thread os id 4242"});
  EXPECT_EQ(AllocationTraceLines(tracer, std::nullopt).front(),
            "allocation trace: 0.0 MB sampled; GCs gen0/1/2 = 0/0/0; render thread os id ");
}

}  // namespace
}  // namespace brenic::engine::host
