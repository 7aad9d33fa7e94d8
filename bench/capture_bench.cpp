// Capture-side costs per frame: BGR -> NV12/YUY2/UYVY/BGRA conversion at 1080p and 4K, JPEG encode
// and decode at 1080p, the MJPEG frame path (decode + conversion) of the two MJPEG presets against
// their frame periods, raw synthetic frame production (copy and overlays) with its allocations,
// and the process CPU share of one running 1080p30 synthetic source.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "capture/color_convert.h"
#include "capture/synthetic_picture.h"
#include "capture/synthetic_presets.h"
#include "capture/synthetic_video_source.h"
#include "capture/wic_jpeg.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"

namespace {

using namespace brenic::engine;
using namespace brenic::engine::capture;

// A 24-bit bars picture, as the synthetic sources paint it.
std::vector<uint8_t> BarsBgr(int w, int h) {
  SyntheticOptions o;
  o.Width = w, o.Height = h, o.Pixel = PixelFormat::Bgra;
  SyntheticPicture picture(o);
  std::vector<uint8_t> bgra(size_t(picture.Format().BufferSize()));
  picture.Produce(bgra, 1, 8);
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  for (size_t i = 0, n = size_t(w) * h; i < n; ++i)
    for (int c = 0; c < 3; ++c) bgr[3 * i + c] = bgra[4 * i + c];
  return bgr;
}

VideoFormat Format(int w, int h, PixelFormat pixel) { return {w, h, pixel, {30, 1}}; }

void BM_FromBgr(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const VideoFormat f = Format(w, h, static_cast<PixelFormat>(state.range(2)));
  const auto bgr = BarsBgr(w, h);
  std::vector<uint8_t> out(size_t(f.BufferSize()));
  for (auto _ : state) {
    ColorConvert::FromBgr(bgr.data(), int64_t{w} * 3, 3, out.data(), f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);  // source bytes
  state.SetLabel(f.ToString());
}
BENCHMARK(BM_FromBgr)
    ->ArgsProduct({{1920}, {1080}, {1, 2, 3, 0}})
    ->ArgsProduct({{3840}, {2160}, {1, 2, 3, 0}})
    ->Unit(benchmark::kMillisecond);

void BM_JpegEncode1080p(benchmark::State& state) {
  const auto bgr = BarsBgr(1920, 1080);
  WicJpeg jpeg;
  size_t bytes = 0;
  for (auto _ : state) bytes = jpeg.Encode(bgr.data(), 1920 * 3, 1920, 1080).size();
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_JpegEncode1080p)->Unit(benchmark::kMillisecond);

void BM_JpegDecode1080p(benchmark::State& state) {
  const auto bgr = BarsBgr(1920, 1080);
  WicJpeg jpeg;
  const auto bytes = jpeg.Encode(bgr.data(), 1920 * 3, 1920, 1080);
  std::vector<uint8_t> out(bgr.size());
  for (auto _ : state) jpeg.Decode(bytes, out.data(), 1920 * 3, 1920, 1080);
}
BENCHMARK(BM_JpegDecode1080p)->Unit(benchmark::kMillisecond);

// Decode + conversion, the per-frame CPU work of an MJPEG preset, against its frame period.
void BM_MjpegFramePath(benchmark::State& state, const char* preset_name) {
  const SyntheticOptions o = SyntheticPresets::Find(preset_name)->Options;
  const VideoFormat f = o.Format();
  const auto bgr = BarsBgr(o.Width, o.Height);
  WicJpeg jpeg;
  const auto bytes = jpeg.Encode(bgr.data(), o.Width * 3, o.Width, o.Height);
  std::vector<uint8_t> decoded(bgr.size()), frame(size_t(f.BufferSize()));
  for (auto _ : state) {
    jpeg.Decode(bytes, decoded.data(), o.Width * 3, o.Width, o.Height);
    ColorConvert::FromBgr(decoded.data(), int64_t{o.Width} * 3, 3, frame.data(), f);
    benchmark::ClobberMemory();
  }
  state.counters["period_ms"] = f.Fps.PeriodMs();
  state.SetLabel(std::string(preset_name) + " " + f.ToString());
}
BENCHMARK_CAPTURE(BM_MjpegFramePath, hdmi_1080p30, "hdmi-1080p30-mjpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MjpegFramePath, hdmi_720p60, "hdmi-720p60-mjpeg")->Unit(benchmark::kMillisecond);

// Copy of the painted frame, marker, flash (every 30th frame) and frame code.
void BM_RawProduce(benchmark::State& state) {
  SyntheticOptions o;
  o.Width = int(state.range(0)), o.Height = int(state.range(1));
  SyntheticPicture picture(o);
  std::vector<uint8_t> frame(size_t(picture.Format().BufferSize()));
  uint32_t counter = 0;
  const uint64_t allocs_before = brenic::platform::ThreadAllocationCount();
  for (auto _ : state) {
    ++counter;
    picture.Produce(frame, counter, counter * 8);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_frame"] =
      double(brenic::platform::ThreadAllocationCount() - allocs_before) / double(state.iterations());
  state.SetLabel(picture.Format().ToString() +
                 (brenic::platform::AllocCounterLinked() ? "" : " (allocations not counted)"));
}
BENCHMARK(BM_RawProduce)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

// One real source on real time for 3 s per iteration: process CPU over wall time while this
// thread only sleeps, so nearly all of it is the capture thread (and the ring's hash and black
// test). Raw NV12 and the MJPEG preset.
void BM_SourceCpuShare(benchmark::State& state, const char* preset_name) {
  const SyntheticOptions o = SyntheticPresets::Find(preset_name)->Options;
  double cpu_ns = 0, wall_ns = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    SyntheticVideoSource source("bench", o);
    const int64_t cpu0 = brenic::platform::ProcessCpuNs(), wall0 = brenic::platform::MonoNowNs();
    source.Start();
    brenic::platform::SleepForNs(3 * brenic::platform::kNsPerSecond);
    source.Stop();
    cpu_ns += double(brenic::platform::ProcessCpuNs() - cpu0);
    wall_ns += double(brenic::platform::MonoNowNs() - wall0);
    frames += source.Delivered();
    source.Dispose();
  }
  state.counters["cpu_percent_of_one_core"] = 100.0 * cpu_ns / wall_ns;
  state.counters["fps"] = double(frames) * 1e9 / wall_ns;
  state.SetLabel(preset_name);
}
BENCHMARK_CAPTURE(BM_SourceCpuShare, raw_1080p30, "hdmi-1080p29.97-nv12")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SourceCpuShare, mjpeg_1080p30, "hdmi-1080p30-mjpeg")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
