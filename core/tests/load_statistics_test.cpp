/*
 * Exercises three load-related pieces against fakes so that every number is exact.
 * StepDownGovernor counts bad and calm windows to raise or lower a level from 0 to 3, and that
 * level decides which ticks render a preview. ParseProcStatCpuLine and CpuSampler turn CPU-time
 * deltas since Mark into process and system percentages through an injected ICpuTimes.
 * RealtimeProcess::Configure applies scheduling settings once through an injected ISchedCalls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/cpu_sampler.h"
#include "core/realtime_process.h"
#include "core/step_down_governor.h"

namespace brenic::engine {
namespace {

// One observed window: a missed-frame count and a work time in milliseconds, which is judged
// against the frame period.
struct Window { int64_t missed; double work_p99; };

// A window is bad when it missed a frame or its work exceeds 80 % of the period. A calm window
// between two bad ones restarts the count, which is why the first case stays at level 0.
TEST(StepDownGovernorTest, StepsDownAfterTwoBadWindowsInARow) {
  struct Case { std::vector<Window> windows; int32_t level; };
  // 33.33 ms per frame, so 80 % is 26.67 ms and 30 ms counts as bad.
  const double period = 1000.0 / 30;
  const Case cases[] = {
      {{{1, 0}, {0, 1}, {1, 0}}, 0},                     // bad, calm, bad
      {{{1, 0}, {1, 0}}, 1},                             // bad, bad
      {{{0, 30}, {0, 30}}, 1},                           // work above 80 %
      {{{0, 0.8 * period}, {0, 0.8 * period}}, 0},       // exactly 80 % is not bad
      {{{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, 3},  // capped at 3
  };
  for (const auto& c : cases) {
    // Constructed with 2 and 30, matching the two bad windows and thirty calm windows these tests
    // require.
    StepDownGovernor g(2, 30);
    for (const auto& w : c.windows) g.Observe(w.missed, w.work_p99, period);
    EXPECT_EQ(g.Level(), c.level);
  }
}

// 20 ms is 60 % of 33.33 ms. That lies between the 40 % calm bound and the 80 % bad bound, so it
// clears both counters and the calm run must start over.
TEST(StepDownGovernorTest, StepsUpAfterThirtyCalmWindowsAndInBetweenResetsCalm) {
  const double period = 1000.0 / 30;
  StepDownGovernor g(2, 30);
  g.Observe(1, 0, period);
  g.Observe(1, 0, period);
  ASSERT_EQ(g.Level(), 1);
  for (int i = 0; i < 29; ++i) g.Observe(0, 1, period);
  EXPECT_EQ(g.CalmCount(), 29);
  g.Observe(0, 20, period);  // 20 ms at 30/1: neither bad nor calm
  EXPECT_EQ(g.CalmCount(), 0);
  EXPECT_EQ(g.BadCount(), 0);
  g.Observe(0, 0.4 * period, period);  // exactly 40 % is not calm either
  EXPECT_EQ(g.CalmCount(), 0);
  for (int i = 0; i < 29; ++i) g.Observe(0, 1, period);
  EXPECT_EQ(g.Level(), 1);
  // The 30th calm window in a row lowers the level and resets the calm count.
  g.Observe(0, 1, period);
  EXPECT_EQ(g.Level(), 0);
  EXPECT_EQ(g.CalmCount(), 0);
}

// Level 0 renders every tick, level 1 every 2nd, level 2 every 4th, and level 3 never.
TEST(StepDownGovernorTest, PreviewCadencePerLevel) {
  const bool expected[4][8] = {
      {true, true, true, true, true, true, true, true},
      {true, false, true, false, true, false, true, false},
      {true, false, false, false, true, false, false, false},
      {false, false, false, false, false, false, false, false},
  };
  for (int level = 0; level <= 3; ++level) {
    // With a threshold of 1, each bad window raises one level, so `level` windows reach that level
    // exactly.
    StepDownGovernor g(1, 30);
    for (int i = 0; i < level; ++i) g.Observe(1, 0, 33.3);
    ASSERT_EQ(g.Level(), level);
    for (int tick = 0; tick < 8; ++tick) EXPECT_EQ(g.RenderPreviewOnTick(tick), expected[level][tick]) << level << " " << tick;
  }
}

// Returns whatever the test last stored, so values can change between Mark and Read.
class FakeCpuTimes : public ICpuTimes {
 public:
  std::optional<SystemCpuTimes> system;
  int64_t process_ns = 0, now = 0;
  int processors = 4;
  std::optional<SystemCpuTimes> SystemTimes() override { return system; }
  int64_t ProcessCpuNs() override { return process_ns; }
  int64_t NowTicks() override { return now; }
  int LogicalProcessors() override { return processors; }
};

// User is user plus nice (guest is not added again), and Idle is idle plus iowait. Kernel also
// contains idle and iowait, so busy time is User + Kernel − Idle. Per-CPU lines and lines with
// fewer than four numbers are rejected.
TEST(CpuSamplerTest, ProcStatMapsIowaitToIdleAndStealToBusy) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto times = ParseProcStatCpuLine("cpu  100 20 30 400 50 5 5 10 7 3");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->User, 120u);  // guest already inside user and nice
  EXPECT_EQ(times->Idle, 450u);
  EXPECT_EQ(times->Kernel, 30u + 5 + 5 + 10 + 400 + 50);
  EXPECT_FALSE(ParseProcStatCpuLine("cpu0 1 2 3 4"));
  EXPECT_FALSE(ParseProcStatCpuLine("cpu  1 2"));
  EXPECT_TRUE(ParseProcStatCpuLine("cpu  1 2 3 4"));
}

TEST(CpuSamplerTest, ReadsExactPercentagesSinceTheMark) {
  auto fake = std::make_shared<FakeCpuTimes>();
  fake->system = ParseProcStatCpuLine("cpu  0 0 0 0 0 0 0 0 0 0");
  CpuSampler sampler(fake);
  sampler.Mark();
  // One second later: 400 jiffies on the clock, of which idle 300 + iowait 50, steal 10 busy.
  fake->system = ParseProcStatCpuLine("cpu  30 0 10 300 50 0 0 10 0 0");
  fake->now = 1'000'000'000;
  // NowTicks is taken as nanoseconds here, as the 12.25 % figure requires: 0.49 / (1 × 4).
  fake->process_ns = 490'000'000;  // 0.49 s of CPU on 4 processors in 1 s = 12.25 %
  const auto [process, system] = sampler.Read();
  EXPECT_DOUBLE_EQ(process, 12.2);  // half to even
  EXPECT_DOUBLE_EQ(system, 12.5);   // busy 50 of total 400
  // Read does not move the mark.
  EXPECT_EQ(sampler.Read(), std::make_pair(12.2, 12.5));
}

// When no time has elapsed, both readings are 0, even though process CPU time rose.
TEST(CpuSamplerTest, NoElapsedTimeReadsZero) {
  auto fake = std::make_shared<FakeCpuTimes>();
  fake->system = SystemCpuTimes{};
  CpuSampler sampler(fake);
  sampler.Mark();
  fake->process_ns = 5'000'000;
  EXPECT_EQ(sampler.Read(), std::make_pair(0.0, 0.0));
}

TEST(CpuSamplerTest, RealReadingsAreInRange) {
  CpuSampler sampler;
  sampler.Mark();
  volatile double sink = 0;
  // volatile keeps the loop from being removed, so the process really uses CPU.
  for (int i = 0; i < 2'000'000; ++i) sink = sink + i * 0.5;
  const auto [process, system] = sampler.Read();
  EXPECT_GE(process, 0);
  EXPECT_LE(process, 100);
  EXPECT_GE(system, 0);
  EXPECT_LE(system, 100);
}

// Refuses FIFO and nice with EPERM, and counts the nice and timer-slack calls.
class CountingSched : public platform::ISchedCalls {
 public:
  int nice_calls = 0, slack_calls = 0, nice_value = 0;
  unsigned long slack = 0;
  int SetFifo(int, int) override { return EPERM; }
  int SetOther(int) override { return 0; }
  int SetNice(int, int nice) override {
    ++nice_calls;
    nice_value = nice;
    return EPERM;  // refused: must not matter
  }
  int ProcessNice() override { return 0; }
  int SetTimerSlack(unsigned long ns) override {
    ++slack_calls;
    slack = ns;
    return 0;
  }
};

// High asks for nice −10 and a 1 ns timer slack and still returns true despite the refusals. A
// second Configure returns false and makes no calls.
TEST(RealtimeProcessTest, ConfiguresOnceAndIgnoresRefusals) {
  CountingSched sched;
  EXPECT_TRUE(RealtimeProcess::Configure(ProcessPriority::High, sched));
  EXPECT_EQ(sched.nice_calls, 1);
  EXPECT_EQ(sched.nice_value, -10);
  EXPECT_EQ(sched.slack_calls, 1);
  EXPECT_EQ(sched.slack, 1u);
  EXPECT_FALSE(RealtimeProcess::Configure(ProcessPriority::High, sched));
  EXPECT_EQ(sched.nice_calls, 1);
  EXPECT_EQ(sched.slack_calls, 1);
}

}  // namespace
}  // namespace brenic::engine
