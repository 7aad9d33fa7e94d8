#include "audio/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/mono_time.h"
#include "platform/base/virtual_time_source.h"
#include "platform/base/thread_name.h"

namespace brenic::engine::audio {
namespace {

using VirtualTime = platform::VirtualTimeSource;
constexpr int64_t kPeriod = AudioEngine::kPeriodNs;
using platform::kNsPerMs;

struct Block {
  int64_t due;
  int64_t wake;  // virtual now when the sink ran (the virtual mix takes no time)
};

// Runs an engine on virtual time until `blocks` blocks reached the sink. on_block(n) runs in the
// sink of block n (1-based) and may move the clock (a stall) or throw.
struct VirtualRun {
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  AudioEngine engine{time};
  std::vector<Block> got;
  int64_t late_at_end = -1;
  platform::Event done;

  void Go(int blocks, std::function<void(int64_t)> on_block = nullptr) {
    engine.SetBlockSink([this, blocks, on_block](std::span<const float> block, int64_t due) {
      if (static_cast<int>(got.size()) >= blocks) return;
      EXPECT_EQ(block.size(), 960u);
      got.push_back(Block{due, time->Now()});
      if (static_cast<int>(got.size()) == blocks) {
        late_at_end = engine.LateBlocks();
        time->Park();
        done.Set();
      }
      if (on_block) on_block(static_cast<int64_t>(got.size()));
    });
    engine.Start();
    ASSERT_TRUE(done.WaitFor(std::chrono::seconds(60)));
    engine.Stop();
  }
  int64_t Due(int n) const { return got[static_cast<size_t>(n - 1)].due; }
  int64_t Wake(int n) const { return got[static_cast<size_t>(n - 1)].wake; }
};

constexpr int64_t kStart = VirtualTime::kDefaultStartNs;

TEST(AudioEngineVirtual, DueTimesAreExactMultiplesOfThePeriod) {
  VirtualRun run;
  run.Go(300);
  for (int n = 1; n <= 300; ++n) {
    ASSERT_EQ(run.Due(n), kStart + kPeriod * n) << n;
    ASSERT_EQ(run.Wake(n), run.Due(n)) << n;
  }
  EXPECT_EQ(run.late_at_end, 0);
}

TEST(AudioEngineVirtual, ShortStallIsCaughtUpBackToBack) {
  VirtualRun run;
  run.Go(20, [&](int64_t n) {
    if (n == 10) run.time->Advance(30 * kNsPerMs);
  });
  const int64_t resumed = kStart + kPeriod * 10 + 30 * kNsPerMs;
  for (int n = 11; n <= 13; ++n) {
    EXPECT_EQ(run.Due(n), kStart + kPeriod * n);
    EXPECT_EQ(run.Wake(n), resumed);
  }
  for (int n = 14; n <= 20; ++n) EXPECT_EQ(run.Due(n), kStart + kPeriod * n);
  EXPECT_EQ(run.Wake(14), run.Due(14));
}

// The re-anchor threshold: now - next due of exactly five periods is still caught up; one
// nanosecond more, or a long stall, re-anchors one period after now and drops the missed blocks.
struct StallCase {
  int64_t stall;
  bool reanchor;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.stall << " ns"; }

class AudioEngineStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(AudioEngineStall, CatchesUpOrReanchors) {
  const StallCase c = GetParam();
  VirtualRun run;
  run.Go(40, [&](int64_t n) {
    if (n == 10) run.time->Advance(c.stall);
  });
  const int64_t resumed = kStart + kPeriod * 10 + c.stall;
  if (c.reanchor) {
    EXPECT_EQ(run.Due(11), resumed + kPeriod);
    for (int n = 12; n <= 40; ++n) ASSERT_EQ(run.Due(n) - run.Due(n - 1), kPeriod);
  } else {
    for (int n = 11; n <= 40; ++n) ASSERT_EQ(run.Due(n), kStart + kPeriod * n);
    EXPECT_EQ(run.Wake(11), resumed);
  }
}

INSTANTIATE_TEST_SUITE_P(Stalls, AudioEngineStall,
                         ::testing::Values(StallCase{60 * kNsPerMs, false}, StallCase{60 * kNsPerMs + 1, true},
                                           StallCase{200 * kNsPerMs, true}));

TEST(AudioEngineVirtual, CountsLateBlocksOnlyAfterWarmUpAndBeyondOnePeriod) {
  VirtualRun run;
  run.Go(250, [&](int64_t n) {
    if (n == 50) run.time->Advance(30 * kNsPerMs);            // warm-up: never counted
    if (n == 150) run.time->Advance(20 * kNsPerMs);           // next block exactly one period late
    if (n == 200) run.time->Advance(20 * kNsPerMs + 1);       // next block one period and 1 ns late
  });
  EXPECT_EQ(run.Wake(151) - run.Due(151), kPeriod);
  EXPECT_EQ(run.Wake(201) - run.Due(201), kPeriod + 1);
  EXPECT_EQ(run.late_at_end, 1);
}

TEST(AudioEngineVirtual, AThrowingSinkDoesNotStopTheClock) {
  VirtualRun run;
  run.Go(30, [](int64_t n) {
    if (n == 5) throw std::runtime_error("sink failed");
  });
  EXPECT_EQ(run.got.size(), 30u);
  EXPECT_EQ(run.engine.FailedBlocks(), 1);
  EXPECT_EQ(run.Due(30), kStart + kPeriod * 30);
}

TEST(AudioEngineVirtual, RestartTakesANewOrigin) {
  VirtualRun run;
  run.Go(5);
  const size_t first_run = run.got.size();
  run.time->Advance(12345);
  const int64_t origin = run.time->Now();
  run.done.Reset();
  run.got.clear();
  run.Go(3);
  ASSERT_GE(run.got.size(), 1u);
  EXPECT_EQ(first_run, 5u);
  EXPECT_EQ(run.Due(1), origin + kPeriod);
}

// The sink is replaced while "audio-mixer" is inside its call and so holds a copy: that copy must
// not be the last, or the sink would be freed on the mixing thread.
TEST(AudioEngineVirtual, AReplacedBlockSinkIsNotFreedOnTheMixingThread) {
  std::atomic<std::thread::id> mixer_thread{};
  std::atomic<bool> freed{false};
  std::atomic<bool> freed_on_mixer{false};
  platform::Event inside, replaced, done;
  auto time = std::make_shared<VirtualTime>();
  AudioEngine engine{time};  // after what the probe reports into: the engine may free it last
  struct Probe {
    std::function<void()> on_free;
    ~Probe() { on_free(); }
  };
  auto probe = std::make_shared<Probe>();
  probe->on_free = [&] {
    freed.store(true);
    if (std::this_thread::get_id() == mixer_thread.load()) freed_on_mixer.store(true);
  };
  engine.SetBlockSink([&, probe = std::move(probe)](std::span<const float>, int64_t) {
    if (inside.IsSet()) return;
    mixer_thread.store(std::this_thread::get_id());
    inside.Set();
    ASSERT_TRUE(replaced.WaitFor(std::chrono::seconds(60)));
  });
  engine.Start();
  ASSERT_TRUE(inside.WaitFor(std::chrono::seconds(60)));
  int calls = 0;  // "audio-mixer" only
  engine.SetBlockSink([&](std::span<const float>, int64_t) {
    if (++calls == 5) {
      time->Park();
      done.Set();
    }
  });
  replaced.Set();
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(60)));
  engine.Stop();
  EXPECT_FALSE(freed_on_mixer.load());
  engine.GetMixer().CollectRetired();
  EXPECT_TRUE(freed.load());
  EXPECT_FALSE(freed_on_mixer.load());
}

int CountThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& [tid, full] : platform::RegisteredThreads()) count += full == name;
  return count;
}

// Real time, about a quarter of a second.
TEST(AudioEngineReal, RunsOnTheTenMillisecondGridAndStopsCleanly) {
  AudioEngine engine;
  engine.Stop();  // before Start
  std::mutex mu;
  std::vector<int64_t> dues;
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  platform::Event enough;
  engine.SetBlockSink([&](std::span<const float>, int64_t due) {
    if (stopped.load()) after_stop.fetch_add(1);
    std::lock_guard lock(mu);
    dues.push_back(due);
    if (dues.size() == 20) enough.Set();
  });
  engine.Start();
  engine.Start();  // second Start: still one thread
  ASSERT_TRUE(enough.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(CountThreadsNamed("audio-mixer"), 1);

  // Replace the sink many times and drop each owner: the engine's copy keeps the old one alive.
  for (int i = 0; i < 20; ++i) {
    auto owner = std::make_shared<std::vector<float>>(960);
    engine.SetBlockSink([owner, &stopped, &after_stop](std::span<const float> block, int64_t) {
      if (stopped.load()) after_stop.fetch_add(1);
      std::copy(block.begin(), block.end(), owner->begin());
    });
    owner.reset();
    std::this_thread::yield();
  }
  engine.Stop();
  stopped.store(true);
  engine.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(after_stop.load(), 0);
  EXPECT_EQ(CountThreadsNamed("audio-mixer"), 0);
  std::lock_guard lock(mu);
  // One period apart, unless a stall of the shared machine made the clock re-anchor: then the
  // next due time lies more than the catch-up limit plus two periods later.
  constexpr int64_t kReanchorGap = (AudioEngine::kMaxCatchUpPeriods + 2) * kPeriod;
  for (size_t i = 1; i < dues.size(); ++i) {
    const int64_t gap = dues[i] - dues[i - 1];
    ASSERT_TRUE(gap == kPeriod || gap > kReanchorGap) << i << ": " << gap;
  }
}

}  // namespace
}  // namespace brenic::engine::audio
