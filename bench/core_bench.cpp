#include <benchmark/benchmark.h>

#include "core/histogram.h"

namespace {

void BM_HistogramAdd(benchmark::State& state) {
  brenic::engine::Histogram h;
  double v = 0;
  for (auto _ : state) {
    h.Add(v);
    v += 0.37;
    if (v > 300) v = 0;
  }
}
BENCHMARK(BM_HistogramAdd);

}  // namespace

BENCHMARK_MAIN();
