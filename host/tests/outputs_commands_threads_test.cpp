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
    void Configure(const EncoderRecords& r) override {
      if (DestinationsActive()) throw output::ffmpeg::OutputError::InvalidOperation("busy");
      FakeOutputsTarget::Configure(r);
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
