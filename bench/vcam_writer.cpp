// The virtual camera writer's two halves on llvmpipe, per frame: the tap on the render thread
// (scale when the camera's size is not the canvas's, NV12 convert, copy both planes into staging)
// and the write on "vcam-writer" (TryRead of both planes straight into a camera-memory slot under
// its sequence counter), at 1080p, 720p and 360p from a 1080p canvas; plus VirtualCamOutput
// itself end to end: its Tap as the render thread sees it and the allocations of both threads
// after warm-up. Anchors, same run: gpu_nv12 (convert) and gpu_readback (NV12 planes TryRead).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <atomic>
#include <thread>

#include "bench/gpu_bench_util.h"
#include "output/vcam/tests/vcam_test_util.h"
#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer.h"
#include "output/vcam/virtual_cam_output.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/event.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/staging_buffer.h"
#include "render/gpu_scaler.h"
#include "render/nv12_converter.h"

namespace {

using brenic::bench::Device;
using brenic::bench::Samples;
using brenic::platform::MonoNowNs;
using namespace brenic::platform::gl;
namespace vc = brenic::vcam;
namespace render = brenic::engine::render;

const int kSizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 360}};

void BM_VcamTapAndWrite(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  GlTexture canvas(GL_RGBA8, 1920, 1080);
  std::unique_ptr<render::GpuScaler> scaler;
  if (w != 1920) scaler = std::make_unique<render::GpuScaler>(Device(), w, h);
  render::Nv12Converter converter(Device(), w, h);
  StagingBuffer y(static_cast<size_t>(w) * h), uv(static_cast<size_t>(w) * h / 2);
  vc::testing::ScopedName name;
  auto section = vc::VcamSection::Create(name.Get()).Section;
  auto writer_context = Device().CreateContext("bench-vcam-writer");
  Samples tap, write;
  brenic::platform::Event tapped(false, true), written(false, true);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writer_allocs{0};
  std::thread writer([&] {
    writer_context->MakeCurrent();
    for (;;) {
      tapped.Wait();
      if (stop) return;
      const uint64_t a0 = brenic::platform::ThreadAllocationCount();
      const int64_t t0 = MonoNowNs();
      const auto target = vc::VcamWriter::Begin(section, w, h);
      uint8_t* out = section.Slot(*target);
      const bool ok = y.TryRead(out, w, h, 500'000'000) == StagingBuffer::ReadResult::Ok &&
                      uv.TryRead(out + static_cast<size_t>(w) * h, w, h / 2, 500'000'000) == StagingBuffer::ReadResult::Ok;
      vc::VcamWriter::Finish(section, *target, ok ? w : 0, ok ? h : 0, ok);
      write.Add(MonoNowNs() - t0);
      writer_allocs += brenic::platform::ThreadAllocationCount() - a0;
      written.Set();
    }
  });
  uint64_t tap_allocs = 0;
  int warm = 3;
  for (auto _ : state) {
    const uint64_t a0 = brenic::platform::ThreadAllocationCount();
    const int64_t t0 = MonoNowNs();
    if (scaler) {
      scaler->Scale(canvas);
      converter.Convert(scaler->Output());
    } else {
      converter.Convert(canvas);
    }
    y.CopyFrom(converter.Luma(), GL_RED, w, h);
    uv.CopyFrom(converter.Chroma(), GL_RG, w / 2, h / 2);
    tap.Add(MonoNowNs() - t0);
    if (warm > 0) --warm; else tap_allocs += brenic::platform::ThreadAllocationCount() - a0;
    tapped.Set();
    written.Wait();
  }
  stop = true;
  tapped.Set();
  writer.join();
  tap.Report(state, "tap_");
  write.Report(state, "write_");
  state.counters["tap_allocs"] = static_cast<double>(tap_allocs);
  state.counters["write_allocs"] = static_cast<double>(writer_allocs.load());
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (scaler ? " scaled" : ""));
}
BENCHMARK(BM_VcamTapAndWrite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// VirtualCamOutput end to end: its own tap (as the render thread pays it) while its writer
// thread publishes every frame; reports its "tapMs" and frames written.
void BM_VirtualCamOutputTap(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  GlTexture canvas(GL_RGBA8, 1920, 1080);
  vc::testing::ScopedName name;
  auto module = vc::VcamSection::Create(name.Get()).Section;
  vc::VcamBeat::Consumer(module.Header(), w, h);
  brenic::engine::output::VirtualCamOutput::Options options;
  options.SectionName = name.Get();
  brenic::engine::output::VirtualCamOutput output(Device(), 1920, 1080, 30, {}, options);
  while (!output.Status().at("watching").as_bool()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Samples tap;
  for (auto _ : state) {
    vc::VcamBeat::Consumer(module.Header(), w, h);
    const int64_t frames = output.Status().at("frames").as_int64();
    const int64_t t0 = MonoNowNs();
    output.Tap(canvas, 0);
    tap.Add(MonoNowNs() - t0);
    glFlush();
    while (output.Status().at("frames").as_int64() == frames) std::this_thread::yield();
  }
  tap.Report(state, "tap_");
  const auto status = output.Status();
  state.counters["tapMs"] = status.at("tapMs").as_double();
  state.counters["dropped"] = static_cast<double>(status.at("dropped").as_int64());
  output.Dispose();
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_VirtualCamOutputTap)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
