// Frame ring hot paths at 1920 x 1080: publishing a frame (BeginWrite + EndWrite, with the sample
// hash and the black test, without filling the buffer), lease + release, and the two sparse
// detectors alone. Frames are all zero, which is black: the black test reads all 256 samples.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/frame_ring.h"
#include "platform/base/alloc_counter.h"

namespace {

using brenic::engine::FrameRing;
using brenic::engine::FrameView;
using brenic::engine::PixelFormat;
using brenic::engine::VideoFormat;

VideoFormat Hd(int64_t pixel) { return {1920, 1080, static_cast<PixelFormat>(pixel), {30, 1}}; }

// A ring whose slots already hold zeroed buffers of the format.
std::shared_ptr<FrameRing> WarmRing(const VideoFormat& f) {
  auto ring = std::make_shared<FrameRing>(4, nullptr);
  for (int i = 0; i < 4; ++i) {
    std::memset(ring->BeginWrite(f), 0, f.BufferSize());
    ring->EndWrite(i, i);
  }
  return ring;
}

void SetLabel(benchmark::State& state, const VideoFormat& f) {
  state.SetLabel(f.ToString() + (brenic::platform::AllocCounterLinked() ? "" : " (allocations not counted)"));
}

// Allocations on this thread since construction, per iteration.
class AllocationsPer {
 public:
  AllocationsPer() : before_(brenic::platform::ThreadAllocationCount()) {}
  double Of(int64_t iterations) const {
    return static_cast<double>(brenic::platform::ThreadAllocationCount() - before_) / static_cast<double>(iterations);
  }

 private:
  const uint64_t before_;
};

void BM_RingPublish(benchmark::State& state) {
  const VideoFormat f = Hd(state.range(0));
  auto ring = WarmRing(f);
  const AllocationsPer allocs;
  int64_t n = 0;
  for (auto _ : state) {
    uint8_t* data = ring->BeginWrite(f);
    benchmark::DoNotOptimize(data);
    ring->EndWrite(n, n);
    ++n;
  }
  state.counters["allocs_per_frame"] = allocs.Of(n);
  state.counters["hash_bytes"] = static_cast<double>(FrameRing::SampleHashBytes(f));
  SetLabel(state, f);
}
BENCHMARK(BM_RingPublish)->DenseRange(0, 3);

void BM_RingLeaseRelease(benchmark::State& state) {
  const VideoFormat f = Hd(state.range(0));
  auto ring = WarmRing(f);
  const AllocationsPer allocs;
  int64_t n = 0;
  for (auto _ : state) {
    FrameView view;
    ring->TryAcquireLatest(0, view);
    benchmark::DoNotOptimize(view.Data);
    ring->Release(view);
    ++n;
  }
  state.counters["allocs_per_lease"] = allocs.Of(n);
  SetLabel(state, f);
}
BENCHMARK(BM_RingLeaseRelease)->Arg(1);

// The whole per-frame ring cost of one input: publish, then the consumer's lease and release.
void BM_RingWriteLeaseRelease(benchmark::State& state) {
  const VideoFormat f = Hd(state.range(0));
  auto ring = WarmRing(f);
  const AllocationsPer allocs;
  int64_t n = 0, after = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring->BeginWrite(f));
    ring->EndWrite(n, n);
    FrameView view;
    if (ring->TryAcquireLatest(after, view)) after = view.Seq;
    ring->Release(view);
    ++n;
  }
  state.counters["allocs_per_frame"] = allocs.Of(n);
  SetLabel(state, f);
}
BENCHMARK(BM_RingWriteLeaseRelease)->DenseRange(0, 3);

void BM_SampleHash(benchmark::State& state) {
  const VideoFormat f = Hd(state.range(0));
  const std::vector<uint8_t> frame(f.BufferSize(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(FrameRing::SampleHash(frame.data(), f));
  state.counters["bytes_read"] = static_cast<double>(FrameRing::SampleHashBytes(f));
  SetLabel(state, f);
}
BENCHMARK(BM_SampleHash)->DenseRange(0, 3);

void BM_IsBlack(benchmark::State& state) {
  const VideoFormat f = Hd(state.range(0));
  const std::vector<uint8_t> frame(f.BufferSize(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(FrameRing::IsBlack(frame.data(), f));
  SetLabel(state, f);
}
BENCHMARK(BM_IsBlack)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
