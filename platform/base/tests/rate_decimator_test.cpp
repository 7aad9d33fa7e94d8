/*
 * Drives RateDecimator over eight canvas frames for several pairs of output and canvas rates, and
 * compares the pattern of taken frames.
 */
#include "platform/base/rate_decimator.h"

#include <gtest/gtest.h>

#include <string>

namespace brenic::platform {
namespace {

TEST(RateDecimator, TakesFramesAtTheOutputRate) {
  struct Case {
    double Output, Canvas;
    std::string Taken;  // of the first eight canvas frames (the sum starts full)
  };
  // Trace for 30 on 60, ratio 0.5: the sum goes 1.5 (take, 0.5), then 1.0 (take, 0), then 0.5
  // (skip), then 1.0 (take), and so on. For 30 on 0, the canvas is clamped to 1, so the ratio is
  // 1.
  const Case cases[] = {
      {30, 60, "xx.x.x.x"},     {30, 30, "xxxxxxxx"}, {30, 29.97, "xxxxxxxx"}, {30, 25, "xxxxxxxx"},
      {29.97, 30, "xxxxxxxx"},  {15, 60, "x..x...x"}, {30, 0, "xxxxxxxx"},
  };
  for (const Case& c : cases) {
    RateDecimator decimator;
    std::string taken;
    for (int i = 0; i < 8; ++i) taken += decimator.Take(RateDecimator::Ratio(c.Output, c.Canvas)) ? 'x' : '.';
    EXPECT_EQ(taken, c.Taken) << c.Output << " on " << c.Canvas;
  }
}

}  // namespace
}  // namespace brenic::platform
