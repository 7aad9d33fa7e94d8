// Capture-side costs per frame: BGR -> NV12/YUY2/UYVY/BGRA conversion at 1080p and 4K, JPEG encode
// and decode at 1080p, the MJPEG frame path (decode + conversion) of the two MJPEG presets against
// their frame periods, raw synthetic frame production (copy and overlays) with its allocations,
// and the process CPU share of one running 1080p30 synthetic source. Cameras on the fake V4L2
// device: the per-frame cost of the capture path at 1080p (YUYV, NV12, padded YUYV, MJPEG 4:2:2
// of about 270 and 730 KB) beside its anchors (a bare memcpy of the frame, TurboJPEG's decode
// alone), its allocations per frame, and the CPU share of one 1080p30 MJPEG camera.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <sys/timerfd.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/percentile.h"
#include "capture/camera_stream.h"
#include "capture/color_convert.h"
#include "capture/mf_webcam_source.h"
#include "capture/testing/fake_v4l2_device.h"
#include "capture/testing/test_jpeg.h"
#include "core/frame_lease.h"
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

// --- Cameras on the fake device ---

using brenic::engine::capture::testing::FakeNodeSpec;
using brenic::engine::capture::testing::FakeV4l2Device;

constexpr int kW = 1920, kH = 1080;

std::vector<uint8_t> CameraFrame(uint32_t fourcc, size_t bytes) {
  if (fourcc == V4L2_PIX_FMT_MJPEG) return brenic::engine::capture::testing::TestJpegOfSize(kW, kH, TJSAMP_422, bytes);
  std::vector<uint8_t> frame(bytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + i / 4096);
  return frame;
}

void Report(benchmark::State& state, std::vector<int64_t>& ns, uint64_t allocs) {
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = brenic::bench::Percentile(ns, 0.5) / 1e3;
  state.counters["p99_us"] = brenic::bench::Percentile(ns, 0.99) / 1e3;
  state.counters["allocs_per_frame"] = double(allocs) / double(ns.size());
}

// One frame through the capture path: the fake marks a buffer done, then WaitFd, DQBUF, copy or
// decode into the ring, EndWrite and QBUF, then a consumer lease and release. The fake's buffers
// are filled once; afterwards it only marks them done, so its copy is not counted.
void BM_CameraFrame(benchmark::State& state, uint32_t fourcc, uint32_t padding, size_t jpeg_bytes) {
  auto fake = std::make_shared<FakeV4l2Device>();
  FakeNodeSpec spec;
  spec.Formats = {FakeV4l2Device::Single(fourcc, kW, kH, 1, 30)};
  spec.PitchPadding = padding;
  fake->AddNode(0, spec);
  auto stream = CameraStream::Open(fake, fake->Path(0), {kW, kH, 30});
  const v4l2_pix_format pix = fake->CurrentFormat(0);
  const auto frame = CameraFrame(fourcc, fourcc == V4L2_PIX_FMT_MJPEG ? jpeg_bytes : pix.sizeimage);
  const auto ring = std::make_shared<FrameRing>(4, nullptr);
  brenic::platform::CancelSource cancel;
  int64_t seq = 0;
  const auto one = [&] {
    fake->Deliver(0, frame);
    if (stream->Read(*ring, cancel, 0).What != CameraStream::Outcome::Frame) state.SkipWithError("no frame");
    auto lease = FrameLease::TryAcquireLatest(ring, seq);
    seq = lease.View().Seq;
  };
  for (int i = 0; i < 8; ++i) one();  // fills every buffer, warms the ring
  fake->CopyFrames(false);
  std::vector<int64_t> ns;
  ns.reserve(100000);
  const uint64_t allocs = brenic::platform::ThreadAllocationCount();
  for (auto _ : state) {
    const int64_t t0 = brenic::platform::MonoNowNs();
    one();
    ns.push_back(brenic::platform::MonoNowNs() - t0);
  }
  Report(state, ns, brenic::platform::ThreadAllocationCount() - allocs);
  state.counters["frame_bytes"] = double(frame.size());
  state.SetLabel(stream->NativeMode() + (padding ? " padded" : ""));
}
BENCHMARK_CAPTURE(BM_CameraFrame, yuyv_1080p, V4L2_PIX_FMT_YUYV, 0, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CameraFrame, nv12_1080p, V4L2_PIX_FMT_NV12, 0, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CameraFrame, yuyv_1080p_padded, V4L2_PIX_FMT_YUYV, 256, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CameraFrame, mjpeg422_1080p_270k, V4L2_PIX_FMT_MJPEG, 0, 270000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CameraFrame, mjpeg422_1080p_730k, V4L2_PIX_FMT_MJPEG, 0, 730000)
    ->Unit(benchmark::kMicrosecond);

// Anchor: one bare memcpy of a 1080p YUYV frame (4,147,200 bytes), rotating over four sources
// and four destinations as the capture path does (four device buffers, a four-slot ring).
void BM_CameraAnchorMemcpy(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> src(4, std::vector<uint8_t>(size_t(kW) * kH * 2, 1)), dst = src;
  std::vector<int64_t> ns;
  ns.reserve(100000);
  size_t i = 0;
  for (auto _ : state) {
    const int64_t t0 = brenic::platform::MonoNowNs();
    std::memcpy(dst[i % 4].data(), src[(i / 4 + i) % 4].data(), src[0].size());
    benchmark::ClobberMemory();
    ns.push_back(brenic::platform::MonoNowNs() - t0);
    ++i;
  }
  Report(state, ns, 0);
}
BENCHMARK(BM_CameraAnchorMemcpy)->Unit(benchmark::kMicrosecond);

// Anchor: TurboJPEG's planar decode alone, of the same frames.
void BM_CameraAnchorTurboJpeg(benchmark::State& state, size_t jpeg_bytes) {
  const auto jpeg = CameraFrame(V4L2_PIX_FMT_MJPEG, jpeg_bytes);
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> y(size_t(kW) * kH), cb(size_t(kW / 2) * kH), cr(cb.size());
  unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
  int strides[3] = {kW, kW / 2, kW / 2};
  std::vector<int64_t> ns;
  ns.reserve(100000);
  for (auto _ : state) {
    const int64_t t0 = brenic::platform::MonoNowNs();
    tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, kW, strides, kH, 0);
    ns.push_back(brenic::platform::MonoNowNs() - t0);
  }
  tjDestroy(tj);
  Report(state, ns, 0);
  state.counters["frame_bytes"] = double(jpeg.size());
}
BENCHMARK_CAPTURE(BM_CameraAnchorTurboJpeg, mjpeg422_1080p_270k, 270000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CameraAnchorTurboJpeg, mjpeg422_1080p_730k, 730000)->Unit(benchmark::kMicrosecond);

// One real camera source on the fake, fed 1080p30 MJPEG by a timerfd for 3 s: process CPU over
// wall time (the feeder only marks buffers done).
void BM_CameraCpuShare(benchmark::State& state) {
  double cpu_ns = 0, wall_ns = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    auto fake = std::make_shared<FakeV4l2Device>();
    FakeNodeSpec spec;
    spec.Formats = {FakeV4l2Device::Single(V4L2_PIX_FMT_MJPEG, kW, kH, 1, 30)};
    fake->AddNode(0, spec);
    const auto jpeg = CameraFrame(V4L2_PIX_FMT_MJPEG, 270000);
    auto source = std::make_shared<MfWebcamSource>("bench", 0, std::nullopt, kW, kH, 30, fake);
    source->Start();
    while (!fake->Streaming(0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 4; ++i) {
      fake->WaitQueued(0, 1);
      fake->Deliver(0, jpeg);
    }
    fake->CopyFrames(false);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const itimerspec period{{0, 33'333'333}, {0, 33'333'333}};
    timerfd_settime(timer, 0, &period, nullptr);
    const int64_t received0 = source->Stats()->Received.load();
    const int64_t cpu0 = brenic::platform::ProcessCpuNs(), wall0 = brenic::platform::MonoNowNs();
    for (int tick = 0; tick < 90; ++tick) {
      uint64_t expirations;
      [[maybe_unused]] ssize_t n = ::read(timer, &expirations, sizeof expirations);
      fake->Deliver(0, jpeg);
    }
    cpu_ns += double(brenic::platform::ProcessCpuNs() - cpu0);
    wall_ns += double(brenic::platform::MonoNowNs() - wall0);
    frames += source->Stats()->Received.load() - received0;
    ::close(timer);
    source->Dispose();
  }
  state.counters["cpu_percent_of_one_core"] = 100.0 * cpu_ns / wall_ns;
  state.counters["fps"] = double(frames) * 1e9 / wall_ns;
}
BENCHMARK(BM_CameraCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
