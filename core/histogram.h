// Histogram: latency samples in ms, 0.01 ms buckets (25,001 of them; the last holds 250 ms and
// more), percentiles without sorting. One writer thread calls Add; any thread may read. Readers
// may see a count and buckets one sample apart, which shifts a percentile by at most one sample;
// a percentile never exceeds Max. Add is constant-time and allocation-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/histogram_summary.h"

namespace brenic::engine {

class Histogram {
 public:
  static constexpr int kBuckets = 25'001;
  static constexpr double kBucketMs = 0.01;

  Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Writer thread only. Negative counts as 0; NaN lands in bucket 0 and poisons Sum only.
  void Add(double ms);
  // p in 0..1; 0 when empty.
  double Percentile(double p) const;
  HistogramSummary Summary() const;

  int64_t Count() const { return count_.load(std::memory_order_acquire); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  double Max() const { return max_.load(std::memory_order_relaxed); }
  double Min() const { return min_.load(std::memory_order_relaxed); }
  double Mean() const;
  int64_t BucketCount(int index) const { return buckets_[index].load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<std::atomic<int64_t>[]> buckets_;  // heap: 200 KB, never on a stack
  std::atomic<int64_t> count_{0};  // stored with release after the bucket
  std::atomic<double> sum_{0};
  std::atomic<double> max_{0};
  std::atomic<double> min_;
};

}  // namespace brenic::engine
