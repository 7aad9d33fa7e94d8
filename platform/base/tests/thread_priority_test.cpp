/*
 * Tests ApplyThreadPriority through FakeSched, an ISchedCalls that records each requested FIFO
 * priority and nice value and returns preset results. The table, read from its cases: Games asks
 * FIFO 10 and ProAudio FIFO 20, and on refusal they fall back to the process nice minus 5.
 * AboveNormal asks the process nice minus 2. Highest asks the process nice minus 5, clamped at
 * -20. Normal changes nothing. A second test runs the real calls on a throwaway thread.
 */
#include "platform/base/thread_priority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace brenic::platform {
namespace {

class FakeSched : public ISchedCalls {
 public:
  // Preset return codes and the base nice that the fake reports back.
  int fifo_rc = 0, nice_rc = 0, process_nice = 0;
  std::vector<int> fifo_calls, nice_calls;
  int other_calls = 0;
  int SetFifo(int, int priority) override {
    fifo_calls.push_back(priority);
    return fifo_rc;
  }
  int SetOther(int) override {
    ++other_calls;
    return 0;
  }
  int SetNice(int, int nice) override {
    nice_calls.push_back(nice);
    return nice_rc;
  }
  // The base the nice offsets are computed from. Example: -10 minus 2 gives -12.
  int ProcessNice() override { return process_nice; }
  int SetTimerSlack(unsigned long) override { return 0; }
};

TEST(ThreadPriorityTest, FallsBackFromRealtimeToNiceToNothing) {
  struct Case {
    ThreadPriority priority;
    int fifo_rc, nice_rc, process_nice;
    PriorityOutcome outcome;
    std::vector<int> fifo, nice;
  };
  const Case cases[] = {
      {ThreadPriority::Games, 0, 0, 0, PriorityOutcome::Realtime, {10}, {}},
      {ThreadPriority::ProAudio, 0, 0, 0, PriorityOutcome::Realtime, {20}, {}},
      {ThreadPriority::Games, EPERM, 0, 0, PriorityOutcome::Nice, {10}, {-5}},
      {ThreadPriority::ProAudio, EPERM, EPERM, -10, PriorityOutcome::None, {20}, {-15}},
      {ThreadPriority::AboveNormal, 0, 0, -10, PriorityOutcome::Nice, {}, {-12}},
      {ThreadPriority::Highest, 0, 0, -18, PriorityOutcome::Nice, {}, {-20}},  // clamped
      {ThreadPriority::Highest, 0, EACCES, 0, PriorityOutcome::None, {}, {-5}},
      {ThreadPriority::Normal, 0, 0, 0, PriorityOutcome::None, {}, {}},
  };
  for (const auto& c : cases) {
    FakeSched sched;
    sched.fifo_rc = c.fifo_rc;
    sched.nice_rc = c.nice_rc;
    sched.process_nice = c.process_nice;
    const int64_t refusals_before = PriorityRefusals();
    EXPECT_EQ(ApplyThreadPriority(c.priority, sched), c.outcome);
    EXPECT_EQ(sched.fifo_calls, c.fifo);
    EXPECT_EQ(sched.nice_calls, c.nice);
    // One refusal is expected for each failing FIFO call, plus one for each failing nice call that
    // was actually made.
    EXPECT_EQ(PriorityRefusals() - refusals_before, (c.fifo_rc != 0) + (c.nice_rc != 0 && !c.nice.empty()));
  }
}

TEST(ThreadPriorityTest, RealCallsNeverThrow) {
  // Root gets FIFO, a normal user nice or nothing; any outcome is fine, none may fail the caller.
  std::thread([] {
    ApplyThreadPriority(ThreadPriority::Games);
    RevertThreadPriority();
  }).join();
}

}  // namespace
}  // namespace brenic::platform
