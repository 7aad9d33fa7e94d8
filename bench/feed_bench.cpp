// Preview-feed splitting throughput: an FLV stream of H.264 pictures (a 720p feed's sizes: one
// 40 KB key frame a second, 8-16 KB pictures between) pushed in the reader's 64 KiB chunks,
// against a plain memcpy of the same bytes in the same chunks (the floor of any byte handling).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "output/feed/feed_wire.h"
#include "output/feed/flv_splitter.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutBe(Bytes& out, uint64_t value, int bytes) {
  // Writes the most significant byte first; for example, value 0x0102 with bytes 3 appends 00 01
  // 02.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutTag(Bytes& out, const Bytes& data) {
  out.push_back(9);
  PutBe(out, data.size(), 3);
  // The header is 1 + 3 + 7 = 11 bytes, which is why the trailing size written below is the data
  // size plus 11.
  out.insert(out.end(), 7, 0);
  out.insert(out.end(), data.begin(), data.end());
  PutBe(out, data.size() + 11, 4);
}

// 30 s at 30 fps.
const Bytes& Stream() {
  // Built once on first use and shared by every benchmark; each benchmark calls Stream() before
  // its timed loop, so building the stream is never timed.
  static const Bytes stream = [] {
    std::mt19937 random(5121);
    Bytes out{'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
    const Bytes sps{0x67, 0x4D, 0x40, 0x1F, 0x95, 0xA8, 0x14, 0x01}, pps{0x68, 0xEE, 0x3C, 0x80};
    Bytes config{0x17, 0, 0, 0, 0, 1, 0x4D, 0x40, 0x1F, 0xFF, 0xE1};
    PutBe(config, sps.size(), 2);
    config.insert(config.end(), sps.begin(), sps.end());
    config.push_back(1);
    PutBe(config, pps.size(), 2);
    config.insert(config.end(), pps.begin(), pps.end());
    PutTag(out, config);
    // 900 pictures with a key picture every 30th gives 30 key pictures of 40000 bytes; the others
    // are 8000 to 15999 bytes.
    for (int frame = 0; frame < 900; ++frame) {
      const bool key = frame % 30 == 0;
      Bytes data{static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
      const std::size_t size = key ? 40000 : 8000 + random() % 8000;
      PutBe(data, size, 4);
      data.push_back(key ? 0x65 : 0x41);
      // OR-ing with 1 makes every payload byte odd, so none is zero.
      for (std::size_t i = 1; i < size; ++i) data.push_back(static_cast<uint8_t>(random() | 1));
      PutTag(out, data);
    }
    return out;
  }();
  return stream;
}

constexpr std::size_t kChunk = 65536;

void BM_FlvSplitter(benchmark::State& state) {
  const Bytes& stream = Stream();
  int64_t units = 0;
  for (auto _ : state) {
    // A fresh splitter each iteration, so no partial tag carries over between passes.
    brenic::engine::output::FlvSplitter splitter;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      splitter.Push(std::span<const uint8_t>(stream).subspan(at, std::min(kChunk, stream.size() - at)),
                    [&](Bytes unit, bool) {
                      benchmark::DoNotOptimize(unit.data());
                      ++units;
                    });
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // kIsRate divides the unit count summed over all iterations by the run's time, giving units per
  // second.
  state.counters["units"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlvSplitter)->Unit(benchmark::kMillisecond);

// What the feed reader does with each unit: split, then pack it behind the 20-byte header.
void BM_FlvSplitterAndPack(benchmark::State& state) {
  const Bytes& stream = Stream();
  for (auto _ : state) {
    brenic::engine::output::FlvSplitter splitter;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      splitter.Push(std::span<const uint8_t>(stream).subspan(at, std::min(kChunk, stream.size() - at)),
                    [&](Bytes unit, bool key) {
                      auto packet = brenic::engine::output::FeedWire::Pack(0, key, 1, 1280, 720, unit);
                      benchmark::DoNotOptimize(packet.data());
                    });
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FlvSplitterAndPack)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  const Bytes& stream = Stream();
  Bytes target(kChunk);
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      std::memcpy(target.data(), stream.data() + at, std::min(kChunk, stream.size() - at));
      // Keeps the compiler from dropping the copies, whose target is never read.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
