/*
 * Tests Histogram. Samples in milliseconds fall into 0.01 ms buckets by the truncated quotient,
 * with 250 and above going to the last bucket. Percentile picks a target rank by rounding count
 * times p half to even and returns that bucket's upper edge, capped by Max. Summary prints two
 * decimals, and a concurrent test checks that readers never see a percentile above Max.
 */
#include "core/histogram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "core/tests/test_numbers.h"

namespace brenic::engine {
namespace {

using testing_numbers::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(HistogramTest, SmallSamplesLandInTheirBuckets) {
  Histogram h;
  // 0.004, 0.015 and 0.031 divide by 0.01 to 0.4, 1.5 and 3.1, which land in buckets 0, 1 and 3.
  for (double ms : {0.004, 0.015, 0.031}) h.Add(ms);
  EXPECT_EQ(h.BucketCount(0), 1);
  EXPECT_EQ(h.BucketCount(1), 1);
  EXPECT_EQ(h.BucketCount(3), 1);
  EXPECT_DOUBLE_EQ(h.Percentile(0), 0.01);
  // 3 * 0.5 = 1.5 rounds to rank 2, the 0.015 sample, whose bucket edge is 0.02.
  EXPECT_DOUBLE_EQ(h.Percentile(0.5), 0.02);
  EXPECT_DOUBLE_EQ(h.Percentile(1), 0.031);  // bucket 3's edge 0.04, capped by Max
  EXPECT_EQ(h.Summary().ToString(), "n=3 mean=0.02 p50=0.02 p95=0.03 p99=0.03 max=0.03 ms");
}

TEST(HistogramTest, TargetRoundsHalfToEven) {
  Histogram h;
  for (double ms : {1.0, 2.0, 3.0, 4.0, 5.0}) h.Add(ms);
  // 5 * 0.5 = 2.5 -> target 2 (half to even), the 2nd sample's bucket edge, not the 3rd's.
  EXPECT_DOUBLE_EQ(h.Percentile(0.5), 2.01);
}

TEST(HistogramTest, BucketIsTheTruncatedQuotient) {
  Histogram h;
  h.Add(0.29);  // 0.29 / 0.01 is 28.999999999999996 in double
  EXPECT_EQ(h.BucketCount(28), 1);
}

TEST(HistogramTest, HugeAndInfiniteSamplesLandInTheLastBucket) {
  for (double sample : {250.0, 300.0, kInf}) {
    Histogram h;
    h.Add(sample);
    EXPECT_EQ(h.BucketCount(Histogram::kBuckets - 1), 1) << sample;
    // Every percentile equals the sample itself, which is the Max cap, even for infinity.
    for (double p : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(h.Percentile(p), sample) << sample;
  }
}

TEST(HistogramTest, NegativeCountsAsZeroAndNaNOnlyPoisonsTheSum) {
  Histogram h;
  h.Add(5);
  h.Add(-2);
  EXPECT_EQ(h.Min(), 0);
  EXPECT_EQ(h.BucketCount(0), 1);
  h.Add(kNaN);
  EXPECT_EQ(h.BucketCount(0), 2);
  EXPECT_EQ(h.Count(), 3);
  EXPECT_TRUE(std::isnan(h.Sum()));
  EXPECT_EQ(h.Max(), 5);
  EXPECT_EQ(h.Min(), 0);
}

TEST(HistogramTest, EmptySummaryIsAllZeros) {
  Histogram h;
  EXPECT_EQ(h.Summary(), HistogramSummary{});
  EXPECT_EQ(h.Percentile(0.5), 0);
  EXPECT_EQ(h.Mean(), 0);
  EXPECT_EQ(h.Summary().ToString(), "n=0 mean=0.00 p50=0.00 p95=0.00 p99=0.00 max=0.00 ms");
}

TEST(HistogramTest, ConcurrentReadersNeverSeeMoreThanMax) {
  Histogram h;
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  auto reader = [&] {
    while (!done.load()) {
      const double p = h.Percentile(0.99);
      const auto s = h.Summary();
      // The 1e-9 tolerance allows for rounding in Summary while Add runs on the main thread.
      if (p > h.Max() || s.P99 > s.Max + 1e-9) violations.fetch_add(1);
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 20000; ++i) h.Add((i % 997) * 0.05);
  done.store(true);
  r1.join();
  r2.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(h.Count(), 20000);
}

}  // namespace
}  // namespace brenic::engine
