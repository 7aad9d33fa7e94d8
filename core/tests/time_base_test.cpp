/*
 * Checks the timing primitives: Rational frame-rate arithmetic, mapping from decimals and
 * formatting, MonoClock's millisecond conversions, and how PrecisionWaiter chooses between
 * spinning and sleeping. The waiter tests run on a VirtualTimeSource that records its reads,
 * pauses and sleeps, so each test can assert how a wait was carried out. The last test waits on
 * the real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/mono_clock.h"
#include "core/precision_waiter.h"
#include "core/rational.h"
#include "core/tests/test_numbers.h"
#include "platform/base/virtual_time_source.h"

namespace brenic::engine {
namespace {

using testing_numbers::kNaN;
// One millisecond in counter ticks; the expected values below imply a counter of 10^9 ticks per
// second.
constexpr int64_t kMs = 1'000'000;

TEST(RationalTest, GridArithmeticIsExact) {
  const Rational ntsc{30000, 1001};
  // 30000 frames at 30000/1001 fps last exactly 1001 seconds, so both the counter value and the
  // 100-ns PTS (1001 x 10^7) come out whole.
  EXPECT_EQ(ntsc.QpcAt(30000), 1001 * MonoClock::Frequency);
  EXPECT_EQ(ntsc.PtsAt(30000), 10'010'000'000);
  // Needs the 128-bit intermediate: 10^9 * 10^9 * 1001 overflows 64 bits.
  EXPECT_EQ((Rational{60000, 1001}).QpcAt(1'000'000'000), 16'683'333'333'333'333);
  EXPECT_EQ((Rational{30, 1}).QpcAt(1), 33'333'333);
  EXPECT_EQ((Rational{30, 1}).QpcAt(-1), -33'333'333);  // truncates toward zero
  EXPECT_DOUBLE_EQ((Rational{50, 1}).PeriodMs(), 20.0);
}

// Decimals near an NTSC rate map to its /1001 fraction, and even 29.965 lands on 30000/1001. Other
// rates become a small exact fraction. NaN becomes 0/1, and 1e12 saturates at INT32_MAX over 1000.
TEST(RationalTest, FpsMapsDecimalRates) {
  struct Case { double x; Rational expected; };
  const Case cases[] = {
      {59.94, {60000, 1001}}, {29.97, {30000, 1001}}, {29.965, {30000, 1001}}, {23.976, {24000, 1001}},
      {59.9, {599, 10}},      {50, {50, 1}},          {25.5, {51, 2}},         {kNaN, {0, 1}},
      {1e12, {2147483647, 1000}}, {-30, {-30, 1}},    {0, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rational::Fps(c.x), c.expected) << c.x;
  EXPECT_EQ((Rational{0, 0}).Reduce(), (Rational{0, 0}));
  EXPECT_EQ((Rational{120000, 2002}).Reduce(), (Rational{60000, 1001}));
  // Equality compares numerator and denominator as stored, so the two only match after Reduce.
  EXPECT_FALSE((Rational{120000, 2002}) == (Rational{60000, 1001}));
}

TEST(RationalTest, ToStringForms) {
  EXPECT_EQ((Rational{30, 1}).ToString(), "30");
  EXPECT_EQ((Rational{30000, 1001}).ToString(), "29.97");
  EXPECT_EQ((Rational{24000, 1001}).ToString(), "23.976");
  EXPECT_EQ((Rational{51, 2}).ToString(), "25.5");
}

// FromMs maps NaN to 0 and saturates at the int64 limits instead of wrapping.
TEST(MonoClockTest, FromMsSaturatesAndTruncates) {
  EXPECT_EQ(MonoClock::FromMs(kNaN), 0);
  EXPECT_EQ(MonoClock::FromMs(1e300), INT64_MAX);
  EXPECT_EQ(MonoClock::FromMs(-1e300), INT64_MIN);
  EXPECT_EQ(MonoClock::FromMs(1.5), 1'500'000);
  EXPECT_DOUBLE_EQ(MonoClock::ToMs(2'500'000), 2.5);
  const int64_t a = MonoClock::Now();
  EXPECT_GE(MonoClock::Now(), a);
}

class WaiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::VirtualTimeSource> time_ = std::make_shared<platform::VirtualTimeSource>(1'000'000'000, 1000);
  PrecisionWaiter waiter_{time_};
  // Clears the recorded reads, pauses and sleeps so each loop pass sees only its own wait, then
  // returns the virtual time the wait starts from.
  int64_t Start() {
    time_->ClearCounters();
    return time_->Now();
  }
};

// Waits of 0.5 ms and 2 ms never sleep. Pauses come in rounds of 20, counted here as 1000 ticks
// each, so the overshoot stays within one round.
TEST_F(WaiterTest, ShortWaitsOnlySpin) {
  for (int64_t wait : {kMs / 2, 2 * kMs}) {
    const int64_t start = Start();
    waiter_.WaitUntil(start + wait);
    EXPECT_TRUE(time_->Sleeps().empty()) << wait;
    EXPECT_GE(time_->Now(), start + wait);
    EXPECT_LT(time_->Now(), start + wait + 20 * 1000 + 1);  // at most one round of 20 pauses late
    EXPECT_EQ(time_->Pauses() % 20, 0);
  }
}

// Waits of 2.5 ms and 3 s sleep once, up to 1 ms before the deadline, then spin through the last
// millisecond. A recorded sleep is the absolute virtual time it reached.
TEST_F(WaiterTest, LongWaitsSleepToOneMillisecondBeforeTheDeadline) {
  for (int64_t wait : {int64_t{2'500'000}, int64_t{3'000} * kMs}) {
    const int64_t start = Start();
    waiter_.WaitUntil(start + wait);
    ASSERT_EQ(time_->Sleeps().size(), 1u) << wait;
    EXPECT_EQ(time_->Sleeps()[0], start + wait - kMs);
    EXPECT_LE(time_->Pauses() * 1000, kMs + 20 * 1000);  // at most about 1 ms of spinning
    EXPECT_GE(time_->Now(), start + wait);
  }
}

// A deadline that has already passed costs one clock read and no pause.
TEST_F(WaiterTest, PastDeadlineReadsOnce) {
  const int64_t start = Start();
  waiter_.WaitUntil(start - kMs);
  EXPECT_EQ(time_->Reads(), 1 + 1);  // Start's own read plus the waiter's one
  EXPECT_EQ(time_->Pauses(), 0);
}

TEST_F(WaiterTest, SleepIsCappedAndIgnoresNonPositive) {
  struct Case { double ms; int64_t slept; };
  // A request of 5000 ms is capped at 1000 ms. Negative, zero and NaN durations skip the sleep
  // entirely.
  const Case cases[] = {{5000, 1000 * kMs}, {10, 10 * kMs}, {0.5, kMs / 2}, {-1, 0}, {0, 0}, {kNaN, 0}};
  for (const auto& c : cases) {
    const int64_t start = Start();
    waiter_.Sleep(c.ms);
    if (c.slept == 0) {
      EXPECT_TRUE(time_->Sleeps().empty()) << c.ms;
    } else {
      ASSERT_EQ(time_->Sleeps().size(), 1u) << c.ms;
      EXPECT_EQ(time_->Sleeps()[0] - start, c.slept) << c.ms;
    }
  }
}

// On the real clock, 0.2 ms takes the spin-only path and 3 ms the sleep-then-spin path. Both must
// return 0 and never return early.
TEST(PrecisionWaiterRealTest, ReturnsNoEarlierThanTheDeadline) {
  PrecisionWaiter waiter;
  for (int64_t wait : {int64_t{200'000}, int64_t{3'000'000}}) {
    const int64_t deadline = MonoClock::Now() + wait;
    EXPECT_EQ(waiter.WaitUntil(deadline), 0);
    EXPECT_GE(MonoClock::Now(), deadline);
  }
}

}  // namespace
}  // namespace brenic::engine
