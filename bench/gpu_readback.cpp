// Readback path of the outputs on llvmpipe: render-thread cost of StagingBuffer::CopyFrom, the
// writer's TryRead on its own context, an uncontended KeyedLock acquire + release, and a loader
// round trip. On llvmpipe these are CPU figures.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/gpu_bench_util.h"
#include "platform/base/event.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/keyed_lock.h"
#include "platform/gl/staging_buffer.h"

namespace {

using brenic::bench::Device;
using brenic::bench::Samples;
using brenic::platform::MonoNowNs;
using namespace brenic::platform::gl;

// One texture plane: its internal format for GlTexture, the pixel format used for copy and read,
// and its size.
struct Plane { GLenum internal, format; int w, h; };

// args: 0/1 = NV12 planes (R8 + RG8) at 1080p/720p, 2/3 = BGRA at 1080p/720p.
std::vector<Plane> Planes(int64_t which) {
  // Odd args are 720p, even args 1080p.
  const int w = which % 2 ? 1280 : 1920, h = which % 2 ? 720 : 1080;
  // NV12 as two textures: full-size luma in R8 and chroma in RG8 at half width and half height,
  // 960x540 for 1080p.
  if (which < 2) return {{GL_R8, GL_RED, w, h}, {GL_RG8, GL_RG, w / 2, h / 2}};
  return {{GL_RGBA8, GL_BGRA, w, h}};
}

void BM_CopyFromAndTryRead(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  const auto planes = Planes(state.range(0));
  std::vector<GlTexture> textures;
  std::vector<std::unique_ptr<StagingBuffer>> buffers;
  for (const auto& p : planes) {
    textures.emplace_back(p.internal, p.w, p.h);
    buffers.push_back(std::make_unique<StagingBuffer>(static_cast<size_t>(p.w * p.h * BytesPerPixel(p.format))));
  }
  auto writer_context = Device().CreateContext("bench-writer");
  Samples copy, read;
  brenic::platform::Event copied(false, true), done(false, true);
  bool stop = false;
  std::thread writer([&] {
    writer_context->MakeCurrent();
    // Sized by the first buffer, which is the largest plane in each case, and reused for every
    // plane.
    std::vector<uint8_t> out(buffers[0]->Size());
    for (;;) {
      // Handshake with the loop below: one copy, then one read, never overlapping, so each side is
      // timed alone.
      copied.Wait();
      if (stop) return;
      const int64_t t0 = MonoNowNs();
      for (size_t i = 0; i < buffers.size(); ++i) {
        const auto& p = planes[i];
        const size_t row = static_cast<size_t>(p.w * BytesPerPixel(p.format));
        // Spins until the read succeeds, so the read time includes waiting for the copy to land.
        while (buffers[i]->TryRead(out.data(), row, static_cast<size_t>(p.h), 1'000'000) != StagingBuffer::ReadResult::Ok) {
        }
      }
      read.Add(MonoNowNs() - t0);
      done.Set();
    }
  });
  for (auto _ : state) {
    const int64_t t0 = MonoNowNs();
    for (size_t i = 0; i < planes.size(); ++i) buffers[i]->CopyFrom(textures[i], planes[i].format, planes[i].w, planes[i].h);
    copy.Add(MonoNowNs() - t0);
    copied.Set();
    done.Wait();
  }
  // stop is set before the last Set, so the woken writer returns instead of reading.
  stop = true;
  copied.Set();
  writer.join();
  copy.Report(state, "copy_");
  read.Report(state, "read_");
  const char* labels[] = {"1080p NV12 planes", "720p NV12 planes", "1080p BGRA", "720p BGRA"};
  // Labels follow the Planes order for args 0 to 3.
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_CopyFromAndTryRead)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KeyedLockUncontended(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  KeyedLock lock;
  for (auto _ : state) {
    lock.Acquire(0, 0);
    lock.Release(0);
  }
}
BENCHMARK(BM_KeyedLockUncontended)->Unit(benchmark::kNanosecond);

void BM_LoaderRoundTrip(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  // Runs a trivial task on the loader and waits for its result, timing the round trip alone.
  for (auto _ : state) Device().Device().Loader().Run([] { return 1; }).get();
}
BENCHMARK(BM_LoaderRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
