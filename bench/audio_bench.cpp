// Audio mixing costs: one 10 ms mix block for N channels (each with resampler, delay, voice chain
// on half of them, meters), the denormal stall of decaying tails with FTZ/DAZ off and on, and a
// ring write + read pair. Allocation counts come from the counting operator new.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_ring.h"
#include "audio/audio_source.h"
#include "audio/denormals.h"
#include "audio/mixer.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"

namespace {

using namespace brenic::engine::audio;

class RingSource final : public IAudioSource {
 public:
  RingSource(std::string name, int32_t rate) : name_(std::move(name)), rate_(rate), ring_(rate * 2) {}
  const std::string& Name() const override { return name_; }
  std::string_view Kind() const override { return "synthetic-audio"; }
  int32_t SampleRate() const override { return rate_; }
  AudioRing& Ring() override { return ring_; }
  AudioSourceState State() const override { return AudioSourceState::Running; }
  std::shared_ptr<const std::string> LastError() const override { return nullptr; }
  void Start() override {}
  void Stop() noexcept override {}
  void Dispose() noexcept override {}

 private:
  std::string name_;
  int32_t rate_;
  AudioRing ring_;
};

struct MixSetup {
  Mixer mixer;
  std::vector<std::shared_ptr<RingSource>> sources;
  std::vector<float> chunk;  // one 10 ms chunk of the largest rate
  std::vector<float> silence = std::vector<float>(960);
  std::vector<float> block = std::vector<float>(960);

  explicit MixSetup(int channels) : chunk(480 * 2) {
    for (int i = 0; i < channels; ++i) {
      auto source = std::make_shared<RingSource>("ch" + std::to_string(i), i % 2 ? 44100 : 48000);
      sources.push_back(source);
      auto channel = mixer.Add(source);
      channel->SetVoiceClean(i % 4 < 2);
      channel->SetSyncMs(200);
      channel->SetMonitoring(i % 3 == 0 ? MonitorMode::Monitor : MonitorMode::Off);
    }
    mixer.SetMonitorSink([](std::span<const float> s) { benchmark::DoNotOptimize(s.data()); });
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.3f * static_cast<float>((i * 7919) % 1000) / 1000.0f;
  }
  // One 10 ms chunk into every ring: the test signal, or silence.
  void Feed(bool loud) {
    for (auto& source : sources) {
      const size_t floats = static_cast<size_t>(source->SampleRate() / 100) * 2;
      source->Ring().Write(std::span<const float>((loud ? chunk : silence).data(), floats), 0);
    }
  }
  void Block() {
    Feed(true);
    mixer.Process(block);
  }
};

void BM_MixBlock(benchmark::State& state) {
  ScopedDenormalMode flush(true);
  MixSetup setup(static_cast<int>(state.range(0)));
  for (int i = 0; i < 300; ++i) setup.Block();  // primed, steady
  const uint64_t allocs_before = brenic::platform::ThreadAllocationCount();
  const int64_t started = brenic::platform::MonoNowNs();
  for (auto _ : state) {
    setup.Block();
    benchmark::DoNotOptimize(setup.block.data());
  }
  const double elapsed_ns = static_cast<double>(brenic::platform::MonoNowNs() - started);
  const double blocks = static_cast<double>(state.iterations());
  state.counters["allocs_per_block"] =
      static_cast<double>(brenic::platform::ThreadAllocationCount() - allocs_before) / blocks;
  state.counters["counter_linked"] = brenic::platform::AllocCounterLinked() ? 1 : 0;
  state.counters["pct_of_10ms"] = elapsed_ns / blocks / 1e7 * 100;  // share of one core at one block per 10 ms
}
BENCHMARK(BM_MixBlock)->Arg(1)->Arg(2)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

// After a loud block every channel goes silent: filter histories, the limiter release and meter
// decays run into subnormal floats. One burst per 100 blocks; arg 1 = FTZ/DAZ on.
void BM_DecayingTail(benchmark::State& state) {
  ScopedDenormalMode flush(state.range(0) != 0);
  MixSetup setup(8);
  const auto channels = setup.mixer.Channels();
  for (auto& channel : *channels) {
    channel->SetVoiceClean(true);
    channel->SetSyncMs(0);
  }
  for (int i = 0; i < 300; ++i) setup.Block();
  int64_t n = 0;
  for (auto _ : state) {
    setup.Feed(n % 100 == 0);
    setup.mixer.Process(setup.block);
    ++n;
  }
}
BENCHMARK(BM_DecayingTail)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_RingWriteRead(benchmark::State& state) {
  AudioRing ring(96000);
  std::vector<float> in(960, 0.25f), out(960);
  for (auto _ : state) {
    ring.Write(in, 1);
    benchmark::DoNotOptimize(ring.Read(out));
  }
}
BENCHMARK(BM_RingWriteRead);

}  // namespace

BENCHMARK_MAIN();
