// Core time-base and statistics costs: clock reads, precise waits (overshoot and CPU per wait),
// histogram adds, percentiles and summaries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/percentile.h"
#include "core/histogram.h"
#include "core/mono_clock.h"
#include "core/precision_waiter.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"

namespace {

using brenic::engine::Histogram;
using brenic::engine::MonoClock;
using brenic::engine::PrecisionWaiter;

void BM_MonoClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MonoClock::Now());
}
BENCHMARK(BM_MonoClockNow);

// Arg: wait in microseconds. Reports overshoot p50/p99 (us) and CPU us per wait.
void BM_WaitUntil(benchmark::State& state) {
  PrecisionWaiter waiter;
  // The argument is microseconds; 3000 becomes a 3,000,000 ns deadline offset.
  const int64_t wait_ns = state.range(0) * 1000;
  std::vector<double> overshoot_us;
  const int64_t cpu_before = brenic::platform::ThreadCpuNs();
  for (auto _ : state) {
    const int64_t deadline = MonoClock::Now() + wait_ns;
    waiter.WaitUntil(deadline);
    // Overshoot is the wake time minus the deadline, in microseconds.
    overshoot_us.push_back(static_cast<double>(MonoClock::Now() - deadline) / 1000.0);
  }
  const int64_t cpu_ns = brenic::platform::ThreadCpuNs() - cpu_before;
  std::sort(overshoot_us.begin(), overshoot_us.end());
  state.counters["overshoot_p50_us"] = brenic::bench::Percentile(overshoot_us, 0.5);
  state.counters["overshoot_p99_us"] = brenic::bench::Percentile(overshoot_us, 0.99);
  // Thread CPU over all waits divided by their count; for example 200 waits using 40 ms of CPU
  // give 200 us per wait.
  state.counters["cpu_us_per_wait"] = static_cast<double>(cpu_ns) / 1000.0 / overshoot_us.size();
}
BENCHMARK(BM_WaitUntil)->Arg(500)->Arg(3000)->Arg(20000)->Iterations(200)->UseRealTime();

void BM_HistogramAdd(benchmark::State& state) {
  Histogram h;
  double v = 0;
  const uint64_t bytes_before = brenic::platform::ThreadAllocatedBytes();
  for (auto _ : state) {
    h.Add(v);
    // Steps of 0.37 wrapping past 300 spread the adds over many buckets instead of one.
    v += 0.37;
    if (v > 300) v = 0;
  }
  state.counters["alloc_bytes"] = static_cast<double>(brenic::platform::ThreadAllocatedBytes() - bytes_before);
  // Computed from the type's size, not measured.
  state.counters["bytes_per_histogram"] = Histogram::kBuckets * sizeof(int64_t) + sizeof(Histogram);
}
BENCHMARK(BM_HistogramAdd);

Histogram& Filled() {
  static Histogram h;
  // The static initializer runs once per process, so every percentile and summary benchmark shares
  // one histogram of 100000 values from 0 to 40.00 in 0.01 steps.
  static bool once = [] {
    for (int i = 0; i < 100000; ++i) h.Add((i % 4001) * 0.01);
    return true;
  }();
  (void)once;
  return h;
}

void BM_HistogramPercentile99(benchmark::State& state) {
  Histogram& h = Filled();
  for (auto _ : state) benchmark::DoNotOptimize(h.Percentile(0.99));
}
BENCHMARK(BM_HistogramPercentile99)->Unit(benchmark::kMicrosecond);

void BM_HistogramSummary(benchmark::State& state) {
  Histogram& h = Filled();
  for (auto _ : state) benchmark::DoNotOptimize(h.Summary());
}
BENCHMARK(BM_HistogramSummary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
