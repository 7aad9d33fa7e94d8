// Cost of the documents the control server builds on a timer: the meter document (20 times a
// second per engine) over 8 channels, and the channel list. Allocations per call come from the
// counting operator new: the meter document should allocate only itself (one object per channel
// and its table).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "audio/synthetic_audio_source.h"
#include "host/audio_documents.h"
#include "platform/base/alloc_counter.h"

namespace {

using brenic::engine::audio::Mixer;

std::unique_ptr<Mixer> MixerWith(int channels) {
  auto mixer = std::make_unique<Mixer>();
  for (int i = 0; i < channels; ++i) {
    mixer->Add(std::make_shared<brenic::engine::audio::SyntheticAudioSource>("Channel " + std::to_string(i + 1),
                                                                            brenic::engine::audio::SyntheticAudioOptions{}));
  }
  return mixer;
}

template <typename Build>
void Run(benchmark::State& state, Build build) {
  const uint64_t allocs_before = brenic::platform::ThreadAllocationCount();
  const uint64_t bytes_before = brenic::platform::ThreadAllocatedBytes();
  for (auto _ : state) benchmark::DoNotOptimize(build());
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs_per_call"] = static_cast<double>(brenic::platform::ThreadAllocationCount() - allocs_before) / n;
  state.counters["bytes_per_call"] = static_cast<double>(brenic::platform::ThreadAllocatedBytes() - bytes_before) / n;
  state.counters["counter_linked"] = brenic::platform::AllocCounterLinked() ? 1 : 0;
}

void BM_Meters(benchmark::State& state) {
  const auto mixer = MixerWith(static_cast<int>(state.range(0)));
  Run(state, [&] { return brenic::engine::host::Meters(*mixer); });
}
BENCHMARK(BM_Meters)->Arg(8)->Arg(32);

void BM_AudioJson(benchmark::State& state) {
  const auto mixer = MixerWith(static_cast<int>(state.range(0)));
  Run(state, [&] { return brenic::engine::host::AudioJson(*mixer); });
}
BENCHMARK(BM_AudioJson)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
