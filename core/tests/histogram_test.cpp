#include "core/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenic::engine {
namespace {

TEST(HistogramTest, SmallSamplesLandInTheirBuckets) {
  Histogram h;
  for (double ms : {0.004, 0.015, 0.031}) h.Add(ms);
  EXPECT_EQ(h.BucketCount(0), 1);
  EXPECT_EQ(h.BucketCount(1), 1);
  EXPECT_EQ(h.BucketCount(3), 1);
  EXPECT_DOUBLE_EQ(h.Percentile(0), 0.01);
  EXPECT_DOUBLE_EQ(h.Percentile(0.5), 0.02);
  EXPECT_DOUBLE_EQ(h.Percentile(1), 0.031);  // bucket 3's edge 0.04, capped by Max
  EXPECT_EQ(h.Summary().ToString(), "n=3 mean=0.02 p50=0.02 p95=0.03 p99=0.03 max=0.03 ms");
}

}  // namespace
}  // namespace brenic::engine
