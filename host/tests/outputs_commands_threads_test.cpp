// Output commands from concurrent clients: the host mutex makes recStart's check and start one
// step, so of two simultaneous recStarts exactly one records and the other is told
// "already_recording", and no recording is ever removed while running. Also the repeating task
// the thumbnail flush runs on. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <boost/json/parse.hpp>

#include "host/commands/outputs_commands.h"
#include "host/commands/repeating_task.h"
#include "host/engine_executor.h"
#include "host/tests/fake_outputs_target.h"
#include "platform/base/event.h"
#include "platform/base/tests/eventually.h"

namespace brenic::engine::host {
namespace {

TEST(OutputsCommandsThreadsTest, TwoClientsStartingARecordingGetOneRecording) {
  auto target = std::make_shared<FakeOutputsTarget>();
  OutputsCommands commands(target);
  constexpr int kRounds = 50;
  std::barrier sync(2);
  std::atomic<int> ok{0}, already{0}, other{0};
  auto client = [&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      const auto result = commands.Handle("recStart", nullptr);
      if (result.Ok) {
        ++ok;
      } else if (result.Code == "already_recording") {
        ++already;
      } else {
        ++other;
      }
      sync.arrive_and_wait();
      // One of the two stops it for the next round; the other finds nothing to stop.
      (void)commands.Handle("recStop", nullptr);
      sync.arrive_and_wait();
    }
  };
  std::thread a(client), b(client);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), kRounds);
  EXPECT_EQ(already.load(), kRounds);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(target->removed_running, 0);
}

// encoderSet's check of running outputs holds until its Configure: a recStart of another client
// can no longer slip in between and make Configure throw.
TEST(OutputsCommandsThreadsTest, EncoderSetNeverMeetsAnOutputStartedAfterItsCheck) {
  class Target final : public FakeOutputsTarget {
   public:
    bool Configure(const EncoderRecords& r) override {
      if (DestinationsActive()) throw output::ffmpeg::OutputError::InvalidOperation("busy");
      return FakeOutputsTarget::Configure(r);
    }
  };
  auto target = std::make_shared<Target>();
  target->has_manager = true;
  OutputsCommands commands(target);
  constexpr int kRounds = 50;
  std::barrier sync(2);
  std::atomic<int> set_ok{0}, set_refused{0};
  std::thread recorder([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      EXPECT_TRUE(commands.Handle("recStart", nullptr).Ok);
      sync.arrive_and_wait();
      EXPECT_TRUE(commands.Handle("recStop", nullptr).Ok);
    }
  });
  std::thread settings([&] {
    const boost::json::value data = boost::json::parse(R"({"bitrate":6000})");
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      const auto result = commands.Handle("encoderSet", &data);  // a throw fails the test
      if (result.Ok) {
        ++set_ok;
      } else {
        EXPECT_EQ(result.Code, "recording_in_progress");
        ++set_refused;
      }
      sync.arrive_and_wait();
    }
  });
  recorder.join();
  settings.join();
  EXPECT_EQ(set_ok.load() + set_refused.load(), kRounds);
}

// While one client's recStart waits for the encoder, or its recStop for the file to finish, the
// other clients' commands answer: nothing they need is held across the wait. The same output's
// next command waits its turn and sees the outcome.
TEST(OutputsCommandsThreadsTest, OtherCommandsAnswerWhileAStartOrStopWaits) {
  class Target final : public FakeOutputsTarget {
   public:
    void Start(const std::string& id) override {
      if (hold_start && id == "rec") Hold();
      FakeOutputsTarget::Start(id);
    }
    std::optional<boost::json::object> Stop(const std::string& id) override {
      if (hold_stop && id == "rec") Hold();
      return FakeOutputsTarget::Stop(id);
    }
    void Hold() {
      held.Set();
      release.Wait();
    }
    std::atomic<bool> hold_start{false}, hold_stop{false};
    platform::Event held, release;
  };
  struct Case {
    const char* slow;  // the command that waits
    const char* same;  // the same output's next command, and what it gets once the slow one ends
    const char* same_code;
  };
  const Case cases[] = {
      {"recStart", "recStart", "already_recording"},
      {"recStop", "recStop", "not_recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow);
    auto target = std::make_shared<Target>();
    OutputsCommands commands(target);
    if (std::string(c.slow) == "recStop") {
      ASSERT_TRUE(commands.Handle("recStart", nullptr).Ok);
      target->hold_stop = true;
    } else {
      target->hold_start = true;
    }
    target->Register("cam", false, "rtmp");
    control::ApiResult slow_result, same_result;
    std::thread slow([&] { slow_result = commands.Handle(c.slow, nullptr); });
    ASSERT_TRUE(target->held.WaitFor(std::chrono::seconds(60)));
    std::thread same([&] { same_result = commands.Handle(c.same, nullptr); });

    std::atomic<bool> answered{false};
    std::thread other([&] {
      const boost::json::value add = boost::json::parse(R"({"kind":"rtmp","url":"rtmp://h/app/k"})");
      const boost::json::value cam = boost::json::parse(R"({"id":"cam"})");
      EXPECT_TRUE(commands.Handle("outputAdd", &add).Ok);
      EXPECT_TRUE(commands.Handle("outputStatus", &cam).Ok);
      EXPECT_TRUE(commands.Handle("recStatus", nullptr).Ok);
      EXPECT_TRUE(commands.Handle("encoders", nullptr).Ok);
      EXPECT_TRUE(commands.Handle("encoderGet", nullptr).Ok);
      EXPECT_TRUE(commands.Handle("outputStart", &cam).Ok);  // another output
      answered = true;
    });
    const bool prompt = ::brenic::testing::Eventually([&] { return answered.load(); });
    target->release.Set();
    other.join();
    slow.join();
    same.join();
    EXPECT_TRUE(prompt) << "another client's commands waited for " << c.slow;
    EXPECT_TRUE(slow_result.Ok);
    EXPECT_EQ(same_result.Code, c.same_code);
  }
}

TEST(RepeatingTaskThreadsTest, RunsUntilCancelledAndCancelWaitsForARun) {
  EngineExecutor executor;
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  auto task = RepeatingTask::Start(executor, std::chrono::milliseconds(1), [&] {
    inside = true;
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside = false;
  });
  while (runs.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task->Cancel();
  EXPECT_FALSE(inside.load());
  const int after = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), after);

  // Cancelled from its own run: no wait on itself, and no later run.
  std::atomic<int> own{0};
  std::shared_ptr<RepeatingTask> self;
  std::mutex self_mu;
  {
    std::lock_guard lock(self_mu);
    self = RepeatingTask::Start(executor, std::chrono::milliseconds(1), [&] {
      ++own;
      std::lock_guard inner(self_mu);
      self->Cancel();
    });
  }
  while (own.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(own.load(), 1);
  executor.Stop();
}

}  // namespace
}  // namespace brenic::engine::host
