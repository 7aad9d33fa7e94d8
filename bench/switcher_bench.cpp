// Switcher::Advance per render tick: its cost and its allocations. A steady tick (idle, inside a
// fade, a T-bar move or a stinger, and a cut's swap with its event) must allocate nothing; the
// benchmark fails with an error when one does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/layouts.h"
#include "core/switcher.h"
#include "platform/base/alloc_counter.h"

namespace {

using brenic::engine::Layouts;
using brenic::engine::Switcher;
using brenic::engine::TransitionSpec;

std::unique_ptr<Switcher> MakeSwitcher() {
  auto switcher = std::make_unique<Switcher>(Layouts::Defaults({"Cam 1", "Cam 2", "Cam 3", "Cam 4"}),
                                             brenic::engine::Rational{60, 1});
  switcher->SubscribeProgramChanged(
      [](const std::string& pgm, const std::string&) { benchmark::DoNotOptimize(pgm.size()); });
  return switcher;
}

// Runs body once per iteration and reports allocations per iteration.
template <typename Body>
void MeasureTicks(benchmark::State& state, Body body) {
  const uint64_t count0 = brenic::platform::ThreadAllocationCount();
  const uint64_t bytes0 = brenic::platform::ThreadAllocatedBytes();
  for (auto _ : state) body();
  // Read both figures before touching state.counters: inserting a counter allocates.
  const uint64_t allocations = brenic::platform::ThreadAllocationCount() - count0;
  const uint64_t bytes = brenic::platform::ThreadAllocatedBytes() - bytes0;
  const double ticks = static_cast<double>(state.iterations());
  state.counters["allocs_per_tick"] = static_cast<double>(allocations) / ticks;
  state.counters["bytes_per_tick"] = static_cast<double>(bytes) / ticks;
  if (!brenic::platform::AllocCounterLinked()) state.SkipWithError("the counting operator new is not linked");
  if (allocations != 0) state.SkipWithError("Advance allocated on a steady tick");
}

void BM_AdvanceIdle(benchmark::State& state) {
  auto switcher = MakeSwitcher();
  MeasureTicks(state, [&] { benchmark::DoNotOptimize(switcher->Advance()); });
}
BENCHMARK(BM_AdvanceIdle);

void BM_AdvanceInFade(benchmark::State& state) {
  auto switcher = MakeSwitcher();
  switcher->Take(*TransitionSpec::Parse("wipe_left"), 1e15);  // never ends within the run
  MeasureTicks(state, [&] { benchmark::DoNotOptimize(switcher->Advance()); });
}
BENCHMARK(BM_AdvanceInFade);

void BM_AdvanceTBar(benchmark::State& state) {
  auto switcher = MakeSwitcher();
  switcher->TBar(0.4f);
  MeasureTicks(state, [&] { benchmark::DoNotOptimize(switcher->Advance()); });
}
BENCHMARK(BM_AdvanceTBar);

void BM_AdvanceStinger(benchmark::State& state) {
  auto switcher = MakeSwitcher();
  float position = 0;
  switcher->Take(*TransitionSpec::Parse("stinger"), 1e15, [&position] { return position; });
  MeasureTicks(state, [&] { benchmark::DoNotOptimize(switcher->Advance()); });
}
BENCHMARK(BM_AdvanceStinger);

// A cut and its swap on every tick: Take, then the Advance that swaps and raises ProgramChanged.
void BM_CutAndSwap(benchmark::State& state) {
  auto switcher = MakeSwitcher();
  const TransitionSpec cut = TransitionSpec::CutSpec();
  MeasureTicks(state, [&] {
    switcher->Take(cut, 0);
    benchmark::DoNotOptimize(switcher->Advance());
  });
}
BENCHMARK(BM_CutAndSwap);

}  // namespace

BENCHMARK_MAIN();
