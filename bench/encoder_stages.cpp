// The shared encoder's pure pieces under Google Benchmark: the TS chunker on an ffmpeg-made
// stream (MB/s, allocations per chunk), OnAudio on the mixer thread and the aligner (ns and
// allocations per 10 ms block; expect 0 for OnAudio), and the replay buffer's Offer (ns and
// allocations per chunk) and Save (MB/s of a 300 s clip at 6 Mbit/s, about 225 MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "output/encoder/audio_aligner.h"
#include "output/encoder/encoder_session.h"
#include "output/encoder/replay_buffer.h"
#include "output/encoder/ts_chunker.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/virtual_time_source.h"

using namespace brenic;
using namespace brenic::engine::output::ffmpeg;

namespace {

const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> bytes = [] {
    char tmpl[] = "/tmp/brenic-pieces-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string ts = dir + "/in.ts";
    std::system(("ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine -t 10 -c:v libx264 "
                 "-preset ultrafast -b:v 6000k -g 60 -bf 0 -c:a aac -f mpegts -mpegts_flags +resend_headers "
                 "-pat_period 0.2 " + ts).c_str());
    std::ifstream in(ts, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(ts.c_str());
    rmdir(dir.c_str());
    return b;
  }();
  return bytes;
}

void BM_TsChunker(benchmark::State& state) {
  const auto& input = Stream();
  int64_t chunks = 0;
  const uint64_t a0 = platform::ThreadAllocationCount();
  for (auto _ : state) {
    TsChunker chunker;
    for (size_t at = 0; at < input.size(); at += 65536) {
      chunker.Feed(std::span(input).subspan(at, std::min<size_t>(65536, input.size() - at)),
                   [&](EncoderChunk c) { ++chunks, benchmark::DoNotOptimize(c); });
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(input.size()) * state.iterations());
  state.counters["allocs_per_chunk"] =
      static_cast<double>(platform::ThreadAllocationCount() - a0) / static_cast<double>(std::max<int64_t>(chunks, 1));
}
BENCHMARK(BM_TsChunker)->Unit(benchmark::kMillisecond);

void BM_OnAudio(benchmark::State& state) {
  EncoderSessionSetup setup;
  setup.GpuSets = std::make_shared<GpuSetCache>([](int, int, bool) { return nullptr; });
  EncoderSession session(setup);  // not run: the queue fills and drops its oldest, as when ffmpeg stalls
  const std::vector<float> block(960, 0.25f);
  int64_t deadline = 0;
  session.OnAudio(block, deadline);
  const uint64_t a0 = platform::ThreadAllocationCount();
  for (auto _ : state) session.OnAudio(block, deadline += 10'000'000);
  state.counters["allocs_per_block"] =
      static_cast<double>(platform::ThreadAllocationCount() - a0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OnAudio);

void BM_AudioAligner(benchmark::State& state) {
  AudioAligner aligner(48000);
  int64_t deadline = 1'000'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(aligner.Place(480, deadline += 10'000'000, 0));
}
BENCHMARK(BM_AudioAligner);

void BM_ReplayOffer(benchmark::State& state) {
  auto time = std::make_shared<platform::VirtualTimeSource>();
  ReplayBuffer buffer(60, ReplayBuffer::kMaxBytes, time);
  // 6 Mbit/s in 64 KiB chunks: a key chunk every 2 s.
  const auto bytes = std::make_shared<const std::vector<uint8_t>>(65424);
  int64_t i = 0;
  const uint64_t a0 = platform::ThreadAllocationCount();
  for (auto _ : state) {
    buffer.Offer(EncoderChunk{bytes, i % 23 == 0}, time->Now());
    time->Advance(87'000'000);
    ++i;
  }
  state.counters["allocs_per_chunk"] =
      static_cast<double>(platform::ThreadAllocationCount() - a0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplayOffer);

void BM_ReplaySave300s(benchmark::State& state) {
  auto time = std::make_shared<platform::VirtualTimeSource>();
  ReplayBuffer buffer(300, ReplayBuffer::kMaxBytes, time);
  for (int64_t i = 0; i < 300 * 1000 / 87; ++i) {
    // Distinct buffers, as the encoder makes them.
    buffer.Offer(EncoderChunk{std::make_shared<const std::vector<uint8_t>>(65424, static_cast<uint8_t>(i)), i % 23 == 0},
                 time->Now());
    time->Advance(87'000'000);
  }
  char tmpl[] = "/tmp/brenic-save-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (auto _ : state) buffer.Save(dir + "/clip.ts", 300);
  state.SetBytesProcessed(buffer.Bytes() * state.iterations());
  std::remove((dir + "/clip.ts").c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_ReplaySave300s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
