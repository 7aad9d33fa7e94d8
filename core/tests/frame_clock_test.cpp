/*
 * Tests FrameClock. Most cases run it on a VirtualTimeSource that handlers advance from inside a
 * tick to stand for work, so due times, skips, missed counts, warm-up and stall text can be
 * checked exactly. The rest use the real clock for start and stop, disposal, failure, handler
 * release and thread naming. ScriptedHandler is the ITickHandler in each case: it records every
 * tick, runs test-supplied per-tick work, and asks the clock to stop from inside OnTick once a
 * chosen index is reached. Run starts a clock, waits for its thread to end, disposes it, and
 * returns it so its counters can be read.
 */
#include "core/frame_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mono_clock.h"
#include "platform/base/event.h"
#include "platform/base/virtual_time_source.h"

namespace brenic::engine {
namespace {

// A handler whose behaviour per tick is a test-supplied function; it records every tick and
// stops the clock once a tick index reaches stop_at.
class ScriptedHandler : public ITickHandler {
 public:
  std::function<void(const TickInfo&)> on_tick = [](const TickInfo&) {};
  std::function<std::optional<std::string>()> describe = [] { return std::optional<std::string>(); };
  std::function<void()> keep_alive = [] {};
  // INT64_MAX means never stop, for tests that stop or dispose the clock themselves.
  int64_t stop_at = INT64_MAX;
  // Null means OnTick never requests a stop.
  FrameClock* clock = nullptr;

  void OnTick(const TickInfo& tick) override {
    {
      // ticks_ is written on the clock's thread and read on the test thread through Ticks, which
      // returns a copy under the same mutex.
      std::lock_guard lock(mu_);
      ticks_.push_back(tick);
    }
    // The tick is recorded before on_tick runs, so a throwing on_tick still leaves its tick in the
    // list.
    on_tick(tick);
    // The stop is requested on the tick that reaches stop_at, so that tick is recorded and ends
    // the run.
    if (tick.Index >= stop_at && clock) clock->RequestStop();
  }
  std::optional<std::string> DescribeLastTick() override { return describe(); }
  void KeepAlive() override {
    keep_alive_calls.fetch_add(1);
    keep_alive();
  }
  std::vector<TickInfo> Ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  std::vector<int64_t> Indices() {
    std::vector<int64_t> out;
    for (const auto& t : Ticks()) out.push_back(t.Index);
    return out;
  }
  std::atomic<int> keep_alive_calls{0};

 private:
  std::mutex mu_;
  std::vector<TickInfo> ticks_;
};

class VirtualClockTest : public ::testing::Test {
 protected:
  // Pause step 50 us: a spin of 20 pauses covers the 1 ms left after a sleep exactly, so every
  // tick wakes exactly on its due time.
  std::shared_ptr<platform::VirtualTimeSource> time_ = std::make_shared<platform::VirtualTimeSource>(5'000'000'000, 50'000);
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();

  // Runs a clock at rate until the handler's stop_at tick, and returns it for inspection.
  std::unique_ptr<FrameClock> Run(Rational rate, int64_t stop_at, bool keep_alive = false) {
    auto clock = std::make_unique<FrameClock>(rate, handler_, time_);
    handler_->clock = clock.get();
    handler_->stop_at = stop_at;
    clock->SetKeepAliveEnabled(keep_alive);
    clock->Start();
    while (clock->ThreadRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->Dispose();
    EXPECT_FALSE(clock->ThreadRunning());
    return clock;
  }
  void WorkOn(int64_t index, int64_t ns) {
    // Advancing virtual time inside OnTick makes only that tick take ns of work as the clock sees
    // it.
    handler_->on_tick = [this, index, ns](const TickInfo& t) {
      if (t.Index == index) time_->Advance(ns);
    };
  }
};

TEST_F(VirtualClockTest, TicksLandOnTheExactGridFromAnEpochHundredMillisecondsAfterStart) {
  const int64_t start = time_->Now();
  // stop_at 5 gives ticks 0 to 5, six in all.
  auto clock = Run({30000, 1001}, 5);
  const auto ticks = handler_->Ticks();
  ASSERT_EQ(ticks.size(), 6u);
  const int64_t epoch = ticks[0].Due;
  // 100 ms is MonoClock::Frequency / 10 clock units.
  EXPECT_EQ(epoch - start, MonoClock::Frequency / 10);
  for (const auto& t : ticks) {
    EXPECT_EQ(t.Due, epoch + (Rational{30000, 1001}).QpcAt(t.Index));
    EXPECT_EQ(t.Woke, t.Due);
    EXPECT_EQ(t.Pts, (Rational{30000, 1001}).PtsAt(t.Index));
  }
  EXPECT_EQ(clock->MeasuredTicks(), 0);  // still warming up
}

TEST_F(VirtualClockTest, LongTickSkipsWithoutBurstAndDescribesTheOverrun) {
  const Rational rate{30, 1};
  const int64_t period = rate.QpcAt(1);
  // Work of 2.5 periods from due 70 ends halfway between due 72 and 73. Ticks 71 and 72 are
  // skipped (Missed 2) and tick 73 runs on time, with no catch-up burst.
  WorkOn(70, period * 5 / 2);
  handler_->describe = [] { return std::optional<std::string>("upload 80.0 ms"); };
  auto clock = Run(rate, 75);
  const auto indices = handler_->Indices();
  const std::vector<int64_t> expected_tail = {69, 70, 73, 74, 75};
  ASSERT_GE(indices.size(), expected_tail.size());
  EXPECT_EQ(std::vector<int64_t>(indices.end() - 5, indices.end()), expected_tail);
  EXPECT_EQ(clock->Missed(), 2);
  // 2.5 periods of 33.3 ms is 83.3 ms. The handler's description follows after "; ".
  EXPECT_EQ(clock->Stall().rfind("tick 70: work 83.3 ms, on-CPU ", 0), 0u) << clock->Stall();
  EXPECT_NE(clock->Stall().find(", GCs 0, GC pause 0.0 ms; upload 80.0 ms"), std::string::npos) << clock->Stall();
  const auto ticks = handler_->Ticks();
  EXPECT_EQ(ticks.back().Woke, ticks.back().Due);  // tick 75 ran on its own due time
}

TEST_F(VirtualClockTest, ExactlyOnePeriodIsNeitherOverrunNorSkip) {
  const Rational rate{30, 1};
  // Work exactly up to the next due time (the grid is not uniform at 30/1, so aim at the due).
  handler_->on_tick = [&](const TickInfo& t) {
    if (t.Index == 70) time_->Advance(rate.QpcAt(71) - rate.QpcAt(70));
  };
  auto clock = Run(rate, 73);
  const auto indices = handler_->Indices();
  EXPECT_EQ(std::vector<int64_t>(indices.end() - 4, indices.end()), (std::vector<int64_t>{70, 71, 72, 73}));
  // Ending exactly on the next due time counts as on time.
  EXPECT_EQ(clock->Missed(), 0);
  EXPECT_EQ(clock->Stall(), "");
}

TEST_F(VirtualClockTest, EndingBetweenTheNextTwoDueTimesSkipsOne) {
  const Rational rate{30, 1};
  // 1.5 periods ends between due 71 and 72, so 71 is skipped and 72 runs.
  WorkOn(70, rate.QpcAt(1) * 3 / 2);
  auto clock = Run(rate, 73);
  const auto indices = handler_->Indices();
  EXPECT_EQ(std::vector<int64_t>(indices.end() - 3, indices.end()), (std::vector<int64_t>{70, 72, 73}));
  EXPECT_EQ(clock->Missed(), 1);
}

TEST_F(VirtualClockTest, WarmUpTicksAreNotMeasuredButStillSkip) {
  const Rational rate{30, 1};
  // Tick 10 works 2.5 periods, so ticks 11 and 12 are skipped. Stopping at 59 keeps the run inside
  // the 60 warm-up ticks, so nothing is counted and the stall text stays empty.
  WorkOn(10, rate.QpcAt(1) * 5 / 2);
  auto clock = Run(rate, 59);
  EXPECT_EQ(clock->WarmUpTicks(), 60);
  EXPECT_EQ(clock->Missed(), 0);
  EXPECT_EQ(clock->MeasuredTicks(), 0);
  EXPECT_EQ(clock->IntervalMs().Count(), 0);
  EXPECT_EQ(clock->WorkMs().Count(), 0);
  EXPECT_EQ(clock->Stall(), "");
  const auto indices = handler_->Indices();
  EXPECT_EQ(indices[10], 10);
  EXPECT_EQ(indices[11], 13);
}

TEST_F(VirtualClockTest, FirstIntervalIsRecordedAtTheFirstMeasuredTick) {
  // Tick 60 is the first after the 60 warm-up ticks, so exactly one interval and one work sample
  // exist.
  auto clock = Run({30, 1}, 60);
  EXPECT_EQ(clock->MeasuredTicks(), 1);
  EXPECT_EQ(clock->IntervalMs().Count(), 1);
  EXPECT_EQ(clock->WorkMs().Count(), 1);
  // The warm-up count depends on the rate: 58 at 30000/1001.
  EXPECT_EQ(FrameClock(Rational{30000, 1001}, handler_, time_).WarmUpTicks(), 58);
}

TEST_F(VirtualClockTest, ThrowingDescriptionLeavesNoTail) {
  const Rational rate{30, 1};
  WorkOn(61, rate.QpcAt(1) * 2);
  // Two periods of work make 66.7 ms. The throwing description leaves only the clock's own text,
  // and it neither ends the thread nor sets Failure.
  handler_->describe = []() -> std::optional<std::string> { throw std::runtime_error("no"); };
  auto clock = Run(rate, 64);
  EXPECT_EQ(clock->Stall().rfind("tick 61: work 66.7 ms", 0), 0u);
  EXPECT_EQ(clock->Stall().find("; "), std::string::npos);
  EXPECT_EQ(clock->Failure(), nullptr);
}

TEST_F(VirtualClockTest, KeepAliveOnlyWhenTheTickEndsBeforeMid) {
  const Rational rate{30, 1};
  const int64_t period = rate.QpcAt(1);
  std::vector<int64_t> calls_after_tick;
  handler_->on_tick = [&](const TickInfo& t) {
    if (t.Index == 2) time_->Advance(period / 2 + 1);  // past mid: no keep-alive this period
    if (t.Index == 3) time_->Advance(period / 4);      // before mid: keep-alive
  };
  // Records which tick came last before each keep-alive call.
  handler_->keep_alive = [&] { calls_after_tick.push_back(handler_->Ticks().back().Index); };
  auto clock = Run(rate, 4, /*keep_alive=*/true);
  // Tick 2 ran past mid, so no call follows it. Tick 4, the stop tick, still gets one.
  EXPECT_EQ(calls_after_tick, (std::vector<int64_t>{0, 1, 3, 4}));
}

TEST(FrameClockTest, RefusesRatesThatWouldDivideByZeroOrRunBackwards) {
  auto handler = std::make_shared<ScriptedHandler>();
  // Zero or negative numerators and denominators are all refused.
  for (Rational rate : {Rational{0, 1}, Rational{-30, 1}, Rational{30, 0}, Rational{30, -1},
                        Rational{2147483647, 1}}) {  // the last has a period below one tick
    EXPECT_THROW(FrameClock(rate, handler), std::invalid_argument) << rate.Num << "/" << rate.Den;
  }
}

TEST(FrameClockTest, LifecycleStartTwiceAndRepeatedDispose) {
  auto handler = std::make_shared<ScriptedHandler>();
  // Dispose before Start, even twice, raises nothing.
  FrameClock unstarted({30, 1}, handler);
  unstarted.Dispose();
  unstarted.Dispose();

  FrameClock clock({100, 1}, handler);
  clock.Start();
  try {
    clock.Start();
    FAIL() << "second Start accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "already started");
  }
  clock.Dispose();
  clock.Dispose();
  EXPECT_FALSE(clock.ThreadRunning());
}

TEST(FrameClockTest, AnEndedClockLetsGoOfItsHandler) {
  // The shape of an owner that is its clock's handler and keeps the clock after stopping it.
  auto handler = std::make_shared<ScriptedHandler>();
  const std::weak_ptr<ScriptedHandler> watch = handler;
  // The clock holds the only strong reference. After Dispose the weak pointer must have expired,
  // so an ended clock releases its handler.
  FrameClock clock({100, 1}, std::move(handler));
  clock.Start();
  while (watch.lock()->Ticks().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock.Dispose();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(clock.Rate(), (Rational{100, 1}));  // the figures stay readable
}

TEST(FrameClockTest, ThrowingTickEndsTheThreadAndIsKept) {
  auto handler = std::make_shared<ScriptedHandler>();
  // Every tick throws. The thread ends after the first, and Failure keeps the original exception.
  handler->on_tick = [](const TickInfo&) { throw std::runtime_error("device lost"); };
  FrameClock clock({100, 1}, handler);
  clock.Start();
  while (clock.ThreadRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(clock.Failure());
  try {
    std::rethrow_exception(clock.Failure());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "device lost");
  }
  EXPECT_EQ(handler->Ticks().size(), 1u);
  clock.Dispose();
}

TEST(FrameClockTest, DisposeGivesUpOnABlockedHandlerWithoutFreeingItsState) {
  auto release = std::make_shared<platform::Event>();
  auto entered = std::make_shared<platform::Event>();
  auto handler = std::make_shared<ScriptedHandler>();
  // The first tick blocks until release is set. Both events are captured by shared_ptr, so they
  // live as long as the handler the thread still holds.
  handler->on_tick = [release, entered](const TickInfo&) {
    entered->Set();
    release->Wait();
  };
  auto clock = std::make_unique<FrameClock>(Rational{100, 1}, handler);
  // Dispose waits 50 ms for the blocked tick and then returns with the thread still running.
  clock->DisposeTimeout = std::chrono::milliseconds(50);
  clock->Start();
  entered->Wait();
  clock->Dispose();
  EXPECT_TRUE(clock->ThreadRunning());
  clock.reset();    // the clock object is gone; its thread still runs on the co-owned state
  handler.reset();
  release->Set();   // the thread finishes the tick, sees the stop flag and ends (ASan checks)
}

TEST(FrameClockTest, RealClockSmoke) {
  auto handler = std::make_shared<ScriptedHandler>();
  std::string thread_name;
  handler->on_tick = [&](const TickInfo& t) {
    if (t.Index == 0) {
      // pthread_getname_np needs at least 16 bytes, the Linux name limit including the terminating
      // NUL.
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      thread_name = buffer;
    }
  };
  FrameClock clock({100, 1}, handler);
  handler->clock = &clock;
  handler->stop_at = 30;
  clock.Start();
  while (clock.ThreadRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  clock.Dispose();
  EXPECT_EQ(clock.Failure(), nullptr);
  EXPECT_EQ(thread_name, "render-clock");
  EXPECT_NE(clock.ThreadId(), 0u);
  const auto ticks = handler->Ticks();
  ASSERT_GE(ticks.size(), 2u);
  // The epoch is rebuilt from the first recorded tick, because every tick lies on the grid of
  // epoch plus QpcAt(index).
  const int64_t epoch = ticks[0].Due - Rational{100, 1}.QpcAt(ticks[0].Index);
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].Due, epoch + (Rational{100, 1}).QpcAt(ticks[i].Index));
    // Real time may wake late but never before due. Indices strictly increase, possibly with gaps
    // left by skips.
    EXPECT_GE(ticks[i].Woke, ticks[i].Due);
    if (i > 0) {
      EXPECT_GT(ticks[i].Index, ticks[i - 1].Index);
    }
  }
}

}  // namespace
}  // namespace brenic::engine
