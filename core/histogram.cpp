/*
 * Records latency samples in fixed 0.01 ms buckets and answers mean and percentile queries by
 * walking cumulative bucket counts instead of sorting. Add is the only writer path: it bumps a
 * bucket, the sum, max and min, and stores count last with release, so a reader that loads Count
 * with acquire sees at least the bucket increments that count includes. Mean, Percentile and
 * Summary read without locks, and Summary rounds each figure to three decimals.
 */
#include "core/histogram.h"

#include <cmath>
#include <limits>

#include "platform/base/numbers.h"

namespace brenic::engine {

namespace {
// Index 25,000, the catch-all for every sample of 250 ms and more.
constexpr int kLastBucket = Histogram::kBuckets - 1;
}

Histogram::Histogram()
    : buckets_(new std::atomic<int64_t>[kBuckets]), min_(std::numeric_limits<double>::max()) {
  for (int i = 0; i < kBuckets; ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Add(double ms) {
  if (ms < 0) ms = 0;
  int bucket = 0;
  if (!std::isnan(ms)) {
    const double quotient = ms / kBucketMs;
    // The quotient is compared before the cast so huge or infinite samples cannot overflow int:
    // 1.234 ms gives 123.4, bucket 123; 300 ms gives 30000, bucket 25000.
    bucket = quotient >= kLastBucket ? kLastBucket : static_cast<int>(quotient);
  }
  // One writer: plain load + store, no read-modify-write needed.
  auto& slot = buckets_[bucket];
  slot.store(slot.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  sum_.store(sum_.load(std::memory_order_relaxed) + ms, std::memory_order_relaxed);
  if (ms > max_.load(std::memory_order_relaxed)) max_.store(ms, std::memory_order_relaxed);
  if (ms < min_.load(std::memory_order_relaxed)) min_.store(ms, std::memory_order_relaxed);
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

double Histogram::Mean() const {
  const int64_t count = Count();
  return count == 0 ? 0.0 : Sum() / static_cast<double>(count);
}

double Histogram::Percentile(double p) const {
  const int64_t count = Count();
  if (count == 0) return 0;
  // The rank to reach: count 3 and p 0.5 give 1.5, which rounds half to even to 2; the floor of 1
  // makes p 0 find the first non-empty bucket.
  int64_t target = platform::RoundHalfEvenToInt64(static_cast<double>(count) * p);
  if (target < 1) target = 1;
  const double max = Max();
  int64_t running = 0;
  for (int i = 0; i < kBuckets; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    if (running >= target) {
      if (i == kLastBucket) return max;
      // The bucket's upper edge, capped by Max: a lone 0.015 ms sample sits in bucket 1, whose
      // edge is 0.02, so the result is 0.015.
      const double edge = (i + 1) * kBucketMs;
      return edge < max ? edge : max;
    }
  }
  return max;  // a concurrent walk can end short of the target
}

HistogramSummary Histogram::Summary() const {
  HistogramSummary s;
  s.Count = Count();
  if (s.Count == 0) return s;
  auto r = [](double v) { return platform::RoundHalfEven(v, 3); };
  s.Mean = r(Mean());
  s.P50 = r(Percentile(0.5));
  s.P95 = r(Percentile(0.95));
  s.P99 = r(Percentile(0.99));
  s.Max = r(Max());
  return s;
}

std::string HistogramSummary::ToString() const {
  using platform::FormatFixed;
  return "n=" + std::to_string(Count) + " mean=" + FormatFixed(Mean, 2) + " p50=" + FormatFixed(P50, 2) +
         " p95=" + FormatFixed(P95, 2) + " p99=" + FormatFixed(P99, 2) + " max=" + FormatFixed(Max, 2) + " ms";
}

}  // namespace brenic::engine
