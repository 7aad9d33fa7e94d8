/*
 * Tests the overlay arithmetic: fade lengths in frames, opacity stepping, clock and countdown
 * texts, local time under the TZ variable, corner placement, and the repeated copies of a
 * scrolling ticker. Several tests sweep many inputs so that a rounding or overflow slip shows up.
 */
#include "render/overlay_math.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace brenic::engine::render {
namespace {

TEST(OverlayMathTest, FadeFramesRoundHalfToEvenAndSaturate) {
  struct Case {
    double fps, ms;
    int32_t want;
  };
  // Frames are ms times fps over 1000, rounded half to even: 350 ms at 30 fps is 10.5, which gives
  // 10, and 100 ms at 25 fps is 2.5, which gives 2. Zero, negative, NaN and zero-fps inputs give
  // at least 1. 1e300 ms saturates to INT32_MAX.
  const Case cases[] = {
      {30, 300, 9}, {30, 400, 12}, {30, 0, 1}, {30, 350, 10}, {25, 100, 2}, {25, 500, 12}, {30, 500, 15},
      {30, -5, 1}, {30, 1e300, INT32_MAX}, {30, std::nan(""), 1}, {30, -1e300, 1}, {0, 400, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(FadeFrames(c.ms, c.fps), c.want) << c.fps << " fps, " << c.ms << " ms";
}

TEST(OverlayMathTest, StepLandsExactlyOnBothEndsAfterNSteps) {
  // Exact equality is required after exactly n steps each way, and the end must not be reached
  // sooner, so drift from repeated float steps would fail here.
  for (int32_t n = 1; n <= 600; ++n) {
    double v = 0;
    for (int i = 1; i < n; ++i) {
      v = StepOpacity(v, true, n);
      ASSERT_LT(v, 1.0) << "reached 1 early: n " << n << " step " << i;
    }
    v = StepOpacity(v, true, n);
    ASSERT_EQ(v, 1.0) << "n " << n;
    for (int i = 1; i < n; ++i) {
      v = StepOpacity(v, false, n);
      ASSERT_GT(v, 0.0) << "reached 0 early: n " << n << " step " << i;
    }
    v = StepOpacity(v, false, n);
    ASSERT_EQ(v, 0.0) << "n " << n;
  }
  EXPECT_EQ(StepOpacity(1, true, 12), 1.0);
  EXPECT_EQ(StepOpacity(0, false, 12), 0.0);
  EXPECT_EQ(StepOpacity(0, true, 0), 1.0) << "ticks below 1 count as 1";
}

TEST(OverlayMathTest, ClockTexts) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  // Under an hour the text is mm:ss. From an hour on it is h:mm:ss with the hours unpadded, and
  // negative values show as 00:00.
  const Case durations[] = {{0, "00:00"},      {-7, "00:00"},      {1, "00:01"},      {59, "00:59"},
                            {3599, "59:59"},   {3600, "1:00:00"}, {3725, "1:02:05"}, {360000, "100:00:00"}};
  for (const Case& c : durations) EXPECT_EQ(DurationText(c.seconds), c.want) << c.seconds;
  struct Left {
    int64_t target, now, want;
  };
  // Target and now are in milliseconds, and the remaining time rounds up to whole seconds: 6001 -
  // 5000 is 1001 ms, which gives 2. Past targets give 0, and the INT64 extremes must not overflow.
  const Left lefts[] = {{1000, 5000, 0},     {5000, 5000, 0},         {5001, 5000, 1},
                        {6000, 5000, 1},     {6001, 5000, 2},         {5000 + 3599000, 5000, 3599},
                        {0, 1700000000000, 0}, {INT64_MAX, 1700000000000, (INT64_MAX - 1700000000000) / 1000 + 1},
                        {INT64_MIN, 1700000000000, 0}};
  for (const Left& c : lefts) EXPECT_EQ(CountdownSeconds(c.target, c.now), c.want) << c.target << " - " << c.now;
}

TEST(OverlayMathTest, LocalTimeFollowsTheZone) {
  // 2026-01-02 03:04:05 UTC
  const int64_t t = 1767323045;
  // tzset makes the C library read the changed TZ. Kolkata's offset of +5:30 turns 03:04:05 into
  // 08:34:05. The variable is unset afterwards so later tests see the default zone.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(t), "03:04:05");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(t), "08:34:05");
  unsetenv("TZ");
  tzset();
}

TEST(OverlayMathTest, CornerPositions) {
  const double s = 1.0;
  // A 268.8x134.4 logo at bottom-left with a 32 margin gets y = 1080 - 134.4 - 32 = 913.6.
  const PointD logo = CornerPos(Corner::BottomLeft, 1920, 1080, 268.8, 134.4, 32 * s);
  EXPECT_DOUBLE_EQ(logo.X, 32);
  EXPECT_NEAR(logo.Y, 913.6, 1e-9);
  // At 0.28 scale the picture-in-picture is 537.6x302.4, so x = 1920 - 537.6 - 32 = 1350.4 and y =
  // 1080 - 302.4 - 32 = 745.6.
  const PointD pip = CornerPos(Corner::BottomRight, 1920, 1080, 1920 * 0.28, 1080 * 0.28, 32);
  EXPECT_NEAR(pip.X, 1350.4, 1e-9);
  EXPECT_NEAR(pip.Y, 745.6, 1e-9);
  EXPECT_EQ(CornerPos(Corner::TopLeft, 100, 50, 10, 10, 2).X, 2);
  const PointD tr = CornerPos(Corner::TopRight, 100, 50, 10, 10, 2);
  EXPECT_EQ(tr.X, 88);
  EXPECT_EQ(tr.Y, 2);
  // An out-of-range corner is placed like bottom-right: 100 - 10 - 2 = 88 and 50 - 10 - 2 = 38.
  const PointD other = CornerPos(static_cast<Corner>(9), 100, 50, 10, 10, 2);
  EXPECT_EQ(other.X, 88);
  EXPECT_EQ(other.Y, 38);
}

std::vector<double> Copies(double w, double sw, double offset, bool rtl) {
  std::vector<double> xs;
  ForEachTickerCopy(w, sw, offset, rtl, [&](double x) { xs.push_back(x); });
  return xs;
}

// Every column 0..w-1 is covered by some copy.
bool Covers(const std::vector<double>& xs, double w, double sw) {
  // Pixel centres col + 0.5 are tested against each copy's half-open span, so copies that only
  // touch at an edge still count as covering.
  for (int col = 0; col < static_cast<int>(w); ++col) {
    bool hit = false;
    for (double x : xs) hit = hit || (col + 0.5 >= x && col + 0.5 < x + sw);
    if (!hit) return false;
  }
  return true;
}

TEST(OverlayMathTest, TickerCopies) {
  // With offset 0 there is no copy yet. At offset 100, left-to-right text sits at 1920 - 100 =
  // 1820, and right-to-left text at 100 - 500 = -400. A zero text width draws nothing.
  EXPECT_TRUE(Copies(1920, 500, 0, false).empty()) << "left-to-right text starts beyond the right edge";
  EXPECT_TRUE(Copies(1920, 500, 0, true).empty()) << "right-to-left text starts beyond the left edge";
  EXPECT_EQ(Copies(1920, 500, 100, false), std::vector<double>{1820});
  EXPECT_EQ(Copies(1920, 500, 100, true), std::vector<double>{-400});
  EXPECT_TRUE(Copies(1920, 0, 100, false).empty());
  // Once the offset has passed a full width, the copies must cover every column while using no
  // more than ceil(1920 / sw) + 1 copies.
  for (double offset : {1920.0, 2000.0, 5000.5, 1e7 + 0.25}) {
    for (double sw : {81.0, 500.0, 16000.0}) {
      for (bool rtl : {false, true}) {
        const auto xs = Copies(1920, sw, offset, rtl);
        EXPECT_TRUE(Covers(xs, 1920, sw)) << offset << " " << sw << " rtl " << rtl;
        EXPECT_LE(xs.size(), std::ceil(1920 / sw) + 1) << offset << " " << sw << " rtl " << rtl;
      }
    }
  }
  // Right-to-left mirrors left-to-right.
  const auto ltr = Copies(1920, 300, 2500, false);
  const auto rtl = Copies(1920, 300, 2500, true);
  ASSERT_EQ(ltr.size(), rtl.size());
  for (size_t i = 0; i < ltr.size(); ++i) EXPECT_DOUBLE_EQ(rtl[i], 1920 - 300 - ltr[i]);
}

}  // namespace
}  // namespace brenic::engine::render
