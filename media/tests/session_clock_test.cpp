#include "media/session_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/mono_time.h"
#include "platform/base/virtual_time_source.h"

namespace brenic::engine::media {
namespace {

using platform::kNsPerMs;
using platform::kNsPerSecond;

constexpr double kInterval = 1.0 / 30;

// Waits return at the due time or less than 1 ms after it (sleeps are whole milliseconds).
void ExpectDueAt(int64_t now, int64_t due) {
  EXPECT_GE(now, due);
  EXPECT_LT(now, due + kNsPerMs);
}

int64_t Due(int64_t origin, double seconds) { return origin + static_cast<int64_t>(seconds * kNsPerSecond); }

TEST(SessionClockTest, FramesAreDueFromTheFirstRunningWait) {
  platform::VirtualTimeSource time;
  SessionClock clock(time, false);
  std::atomic<bool> stopping{false};
  const int64_t origin = time.Now();
  for (int k = 0; k < 40; ++k) {
    ASSERT_TRUE(clock.WaitFor(k * kInterval, 0, stopping));
    ExpectDueAt(time.Now(), Due(origin, k * kInterval));
  }
  // Sound is due 40 ms early, on the same origin.
  ASSERT_TRUE(clock.WaitFor(2.0, 40, stopping));
  ExpectDueAt(time.Now(), Due(origin, 1.96));
  // Never a sleep above 10 ms: a stop is seen within one.
  for (size_t i = 1; i < time.Sleeps().size(); ++i) EXPECT_LE(time.Sleeps()[i] - time.Sleeps()[i - 1], 10 * kNsPerMs);
}

TEST(SessionClockTest, APauseMovesEveryLaterDueTime) {
  platform::VirtualTimeSource time;
  SessionClock clock(time, false);
  std::atomic<bool> stopping{false};
  const int64_t origin = time.Now();
  ASSERT_TRUE(clock.WaitFor(10 * kInterval, 0, stopping));
  clock.Pause();
  time.Advance(2 * kNsPerSecond);
  clock.Resume();
  ASSERT_TRUE(clock.WaitFor(11 * kInterval, 0, stopping));
  ExpectDueAt(time.Now(), Due(origin + 2 * kNsPerSecond, 11 * kInterval));
  ASSERT_TRUE(clock.WaitFor(1.0, 40, stopping));
  ExpectDueAt(time.Now(), Due(origin + 2 * kNsPerSecond, 0.96));
}

TEST(SessionClockTest, StartedPausedHoldsUntilResumeThenRunsFromThere) {
  platform::VirtualTimeSource time;
  time.Park();  // the held wait naps on real time too
  SessionClock clock(time, true);
  std::atomic<bool> stopping{false};
  const int64_t start = time.Now();
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_TRUE(clock.WaitFor(0, 0, stopping));
    returned = true;
  });
  while (time.Now() < start + 100 * kNsPerMs) std::this_thread::yield();  // held over 100 ms of naps
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(clock.Paused());
  clock.Resume();
  waiter.join();
  // The clock started at that wait: frame 1 is one interval later.
  const int64_t origin = time.Now();
  ASSERT_TRUE(clock.WaitFor(kInterval, 0, stopping));
  ExpectDueAt(time.Now(), Due(origin, kInterval));
}

TEST(SessionClockTest, StoppingEndsAWait) {
  platform::VirtualTimeSource time;
  time.Park();
  SessionClock clock(time, true);
  std::atomic<bool> stopping{false};
  std::thread stopper([&] { stopping = true; });
  EXPECT_FALSE(clock.WaitFor(0, 0, stopping));
  stopper.join();
  SessionClock running(time, false);
  EXPECT_FALSE(running.WaitFor(1e6, 0, stopping));
}

}  // namespace
}  // namespace brenic::engine::media
