// Output conversion and compositor draws on llvmpipe, per frame: one full-screen textured draw,
// BGRA -> NV12 conversion, scaling 1080p -> 720p, and a transition draw. Times include glFinish
// (the work itself, not only the call). Heap allocations and GL objects per call after the
// first must be 0. Shaders: first build in a group vs a second context that reuses it.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/gpu_bench_util.h"
#include "platform/base/alloc_counter.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "render/gpu_scaler.h"
#include "render/nv12_converter.h"
#include "render/shaders.h"

namespace {

using brenic::bench::Device;
using brenic::platform::MonoNowNs;
using namespace brenic::platform::gl;
using namespace brenic::engine::render;

// Allocations and GL objects made by the calls inside the loop, per call, after a warm-up call.
struct PerCall {
  uint64_t allocs = 0, objects = 0;
  void Begin() {
    allocs = brenic::platform::ThreadAllocationCount();
    objects = GlObjectsCreated();
  }
  void End(benchmark::State& state) {
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_call"] = static_cast<double>(brenic::platform::ThreadAllocationCount() - allocs) / n;
    state.counters["gl_objects_per_call"] = static_cast<double>(GlObjectsCreated() - objects) / n;
  }
};

GlTexture Picture(int w, int h) {
  GlTexture t(GL_RGBA8, w, h);
  std::vector<uint8_t> px(static_cast<size_t>(w * h * 4));
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13);
  t.Upload(GL_BGRA, px.data());
  return t;
}

void BM_Nv12Convert(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  GlTexture source = Picture(w, h);
  Nv12Converter converter(Device(), w, h);
  converter.Convert(source);
  glFinish();
  PerCall per_call;
  per_call.Begin();
  for (auto _ : state) {
    converter.Convert(source);
    glFinish();
  }
  per_call.End(state);
}
BENCHMARK(BM_Nv12Convert)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scale(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  GlTexture source = Picture(1920, 1080);
  GpuScaler scaler(Device(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  scaler.Scale(source);
  glFinish();
  PerCall per_call;
  per_call.Begin();
  for (auto _ : state) {
    scaler.Scale(source);
    glFinish();
  }
  per_call.End(state);
}
BENCHMARK(BM_Scale)->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

// One full-screen textured draw (PSTex) at w × h.
void BM_FullScreenDraw(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Shaders shaders(Device());
  GlTexture source = Picture(w, h);
  GlTexture target(GL_RGBA8, w, h);
  GlFramebuffer fbo(target);
  fbo.Bind();
  DrawCB cb;
  cb.prm[0] = 1;
  const GLuint program = state.range(2) ? shaders.PSTrans() : shaders.PSTex();
  if (state.range(2)) {
    cb.prm[0] = 0.5f;
    cb.prm[1] = 3;  // wipe
  }
  PerCall per_call;
  per_call.Begin();
  for (auto _ : state) {
    shaders.Draw(program, cb, source.Name(), source.Name());
    glFinish();
  }
  per_call.End(state);
  state.SetLabel(state.range(2) ? "PSTrans" : "PSTex");
}
BENCHMARK(BM_FullScreenDraw)
    ->Args({1920, 1080, 0})
    ->Args({1280, 720, 0})
    ->Args({640, 360, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Shaders for a context of a group that already built its programs (arg 1), or the first build
// in a fresh group (arg 0: a new device per iteration, excluded from the timing).
void BM_MakeShaders(benchmark::State& state) {
  if (state.range(0) == 1) {
    Device().Context()->MakeCurrent();
    Shaders warm(Device());
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      state.PauseTiming();
      GpuDeviceOptions options;
      options.Display = DisplayKind::Headless;
      GpuDevice fresh(0, true, options);
      state.ResumeTiming();
      Shaders first(fresh);
      state.PauseTiming();
      fresh.Dispose();
      state.ResumeTiming();
    } else {
      Device().Context()->MakeCurrent();
      Shaders second(Device());
      benchmark::DoNotOptimize(second.PSKey());
    }
  }
  state.SetLabel(state.range(0) == 0 ? "first in group" : "cached");
}
BENCHMARK(BM_MakeShaders)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
