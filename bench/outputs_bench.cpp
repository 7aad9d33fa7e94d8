// Fan-out of one encoder chunk to the outputs' queues, as OutputManager::Fanout does per running
// destination: a 64 KiB chunk offered to 1, 4 and 8 queues, the first of them stalled at its
// 6 MiB cap (nothing takes from it, so every offer also drops its oldest chunk), the others
// drained by a consumer thread. Reports ns per chunk and allocations per chunk on the offering
// thread (the TS reader's); the chunk's bytes are shared, never copied.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "output/destinations/chunk_queue.h"
#include "platform/base/alloc_counter.h"

namespace {

using brenic::engine::output::ffmpeg::ChunkBytes;
using brenic::engine::output::ffmpeg::ChunkQueue;

void BM_Fanout(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<ChunkQueue>> queues;
  for (int i = 0; i < outputs; ++i) {
    queues.push_back(std::make_unique<ChunkQueue>(6291456));
    queues.back()->Open();
  }
  const ChunkBytes chunk = std::make_shared<const std::vector<uint8_t>>(65536, 0x47);
  for (int i = 0; i < 200; ++i) queues[0]->Offer(chunk, true);  // the stalled one starts at its cap
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load()) {
      for (int i = 1; i < outputs; ++i) (void)queues[static_cast<size_t>(i)]->Take(std::chrono::milliseconds(0), nullptr);
    }
  });
  const uint64_t allocs_before = brenic::platform::ThreadAllocationCount();
  for (auto _ : state) {
    for (auto& q : queues) q->Offer(chunk, true);
  }
  const uint64_t allocs = brenic::platform::ThreadAllocationCount() - allocs_before;
  stop = true;
  consumer.join();
  state.counters["allocs/chunk"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["droppedMB"] = static_cast<double>(queues[0]->DroppedBytes()) / 1048576.0;
  state.counters["linked"] = brenic::platform::AllocCounterLinked() ? 1 : 0;
}
BENCHMARK(BM_Fanout)->Arg(1)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
