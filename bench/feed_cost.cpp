// Timing program (not CI): what one preview-feed stream costs, on the headless software device
// with Debian's ffmpeg, at 640x360@30/1000k and 1280x720@30/3000k from a 1080p program:
// - render thread: µs per Tap p50/p99 and operator-new calls per tap after warm-up;
// - tap due -> packet raised (readback, write, encode, split), ms p50/p95;
// - the encoder's CPU in % of one core (/proc/<pid>/stat), beside the anchor: the same ffmpeg
//   with the same arguments fed the same pictures from memory at 30 fps, in the same run.
// Usage: feed_cost [seconds per case, default 30]. Run under taskset for the 2-core figures.
#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/percentile.h"
#include "core/frame_code.h"
#include "core/mono_clock.h"
#include "core/video_format.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/rolling_log.h"
#include "output/feed/feed_wire.h"
#include "output/feed/preview_feed.h"
#include "platform/base/alloc_counter.h"
#include "platform/process/child_process.h"
#include "render/gpu_device.h"

namespace {

using namespace brenic::engine;
namespace platform = brenic::platform;
using brenic::bench::Percentile;

// utime + stime of a process in seconds; -1 when it cannot be read.
double CpuSeconds(int pid) {
  // Reads /proc/<pid>/stat whole; an unreadable file leaves the text empty, so no ')' is found and
  // -1 comes back.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may hold spaces, so the split starts after the last ')'; close
  // + 2 skips it and the following space, leaving field 3 first.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields are numbered as in proc(5): 14 is utime and 15 is stime, both in clock ticks, so the
  // loop stops once field 15 is added.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  // Ticks to seconds: 250 ticks at 100 ticks per second give 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Results of one RunFeed case: tap times in µs, latency in ms, encoder CPU in percent of one core,
// and the stream's packet and drop counters.
struct Figures {
  double tap_p50_us = 0, tap_p99_us = 0, allocs_per_tap = 0, lat_p50_ms = 0, lat_p95_ms = 0, cpu_pct = 0;
  int64_t packets = 0, dropped = 0;
};

Figures RunFeed(render::GpuDevice& device, const std::string& ffmpeg, const output::FeedParams& params, int seconds) {
  output::ffmpeg::RollingLog log("/tmp/brenic-feed-cost.log");
  // The probe lambda returns a single libx264 result marked Ok, and the settings lambda returns
  // default settings.
  output::PreviewFeed feed(device, ffmpeg, [] {
    output::ffmpeg::ProbeResult r;
    r.Name = "libx264";
    r.Ok = true;
    return std::vector<output::ffmpeg::ProbeResult>{r};
  }, [] { return output::VideoEncoderSettings{}; }, log);
  std::mutex mu;
  std::vector<double> latencies;
  // The handler is called off the render thread, so latencies is shared with the collecting code
  // under mu; a null packet has nothing to time.
  feed.SetFrameHandler([&](int32_t, std::shared_ptr<const std::vector<uint8_t>> packet, bool) {
    if (!packet) return;
    int64_t ts = 0;
    // Assembles the little-endian 64-bit value in bytes 8 to 15, byte 15 highest: bytes 01 00 00
    // 00 00 00 00 00 give 1. It is compared with FeedWire::TimestampUs of now, so the difference
    // is in µs and is divided down to ms.
    for (int i = 7; i >= 0; --i) ts = ts << 8 | (*packet)[8 + static_cast<std::size_t>(i)];
    const double ms = (output::FeedWire::TimestampUs(MonoClock::Now()) - ts) / 1000.0;
    std::lock_guard lock(mu);
    latencies.push_back(ms);
  });
  feed.SetEngineFps(30);
  feed.SetProgramSize(1920, 1080);
  feed.Start(0, params);
  auto stream = feed.Stream(0);
  while (!stream->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int pid = stream->Pid();
  double cpu0 = 0;
  Figures f;
  std::vector<int64_t> taps;
  uint64_t allocations = 0;
  std::thread render([&] {
    auto context = device.CreateContext("render-clock");
    context->MakeCurrent();
    {
      platform::gl::GlTexture program(GL_RGBA8, 1920, 1080);
      const VideoFormat format{1920, 1080, PixelFormat::Bgra};
      std::vector<uint8_t> pixels(1920u * 1080u * 4u, 80);
      // One frame in MonoClock ticks at 30 fps.
      const int64_t period = MonoClock::Frequency / 30;
      int64_t next = MonoClock::Now();
      // The first 30 frames, one second, are warm-up and are left out of every figure.
      const int frames = seconds * 30, warm = 30;
      for (int i = 0; i < frames; ++i) {
        FrameCode::Write(pixels, format, i);
        // Moving content, so the encoder has real work.
        for (int y = 200; y < 1080; y += 4) std::fill_n(pixels.begin() + (y * 1920 + (i * 7) % 1800) * 4, 480, uint8_t(i * 3));
        program.Upload(GL_BGRA, pixels.data());
        // Waits out the upload so its cost is not counted in the Tap timing.
        glFinish();
        // Encoder CPU is sampled from here, the end of warm-up, matching the wall time that drops
        // one second.
        if (i == warm) cpu0 = CpuSeconds(pid);
        // The counter is per thread, so the difference after Tap is what Tap itself allocated on
        // the render thread.
        const uint64_t a0 = platform::ThreadAllocationCount();
        const int64_t start = MonoClock::Now();
        feed.Tap(0, program, start);
        const int64_t took = MonoClock::Now() - start;
        if (i >= warm) {
          taps.push_back(took);
          allocations += platform::ThreadAllocationCount() - a0;
        }
        next += period;
        // next advances by whole periods from the start, so a late frame shortens the following
        // sleep instead of shifting the schedule; max clamps to no sleep when behind.
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, next - MonoClock::Now())));
      }
    }
    context->Release();
  });
  const int64_t t0 = MonoClock::Now();
  render.join();
  // The whole render-thread run less the one warm-up second, matching the span since cpu0.
  const double wall = MonoClock::ToMs(MonoClock::Now() - t0) / 1000.0 - 1.0;  // minus the warm-up second
  f.cpu_pct = 100.0 * (CpuSeconds(pid) - cpu0) / wall;
  // Gives packets still in the encoder time to come out before the counters are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.packets = stream->AccessUnits();
  f.dropped = stream->TapsDropped();
  feed.Stop(0);
  std::sort(taps.begin(), taps.end());
  f.tap_p50_us = Percentile(taps, 0.5) / 1000.0;
  f.tap_p99_us = Percentile(taps, 0.99) / 1000.0;
  f.allocs_per_tap = taps.empty() ? 0 : static_cast<double>(allocations) / static_cast<double>(taps.size());
  std::lock_guard lock(mu);
  // Drops the first 30 reported latencies, the warm-up; min keeps the start valid when fewer than
  // 30 arrived.
  std::vector<double> steady(latencies.begin() + std::min<std::size_t>(30, latencies.size()), latencies.end());
  std::sort(steady.begin(), steady.end());
  f.lat_p50_ms = Percentile(steady, 0.5);
  f.lat_p95_ms = Percentile(steady, 0.95);
  return f;
}

// The anchor: the same encoder and arguments fed the same kind of pictures from memory at 30 fps.
double RunAnchor(const std::string& ffmpeg, const output::FeedParams& params, int seconds) {
  platform::SpawnOptions options;
  options.feed_stdin = true;
  options.capture_stdout = false;
  options.capture_stderr = false;
  // Same encoder and the same argument list the feed builds for these params, so only the source
  // of the pictures differs.
  auto child = platform::ChildProcess::Spawn(ffmpeg, output::PreviewFeed::Args("libx264", params), options);
  const VideoFormat format{params.W, params.H, PixelFormat::Nv12};
  // The whole NV12 buffer starts at 128; only the luma plane is rewritten below, so chroma stays
  // 128.
  std::vector<uint8_t> picture(static_cast<std::size_t>(format.BufferSize()), 128);
  const int64_t period = MonoClock::Frequency / 30;
  int64_t next = MonoClock::Now();
  double cpu0 = 0;
  int64_t t0 = 0;
  for (int i = 0; i < seconds * 30; ++i) {
    // After 30 frames, one second of warm-up, both the CPU and the wall clock start.
    if (i == 30) {
      cpu0 = CpuSeconds(child->Pid());
      t0 = MonoClock::Now();
    }
    std::fill(picture.begin(), picture.begin() + params.W * params.H, uint8_t{80});
    FrameCode::Write(picture, format, i);
    for (int y = params.H / 5; y < params.H; y += 4) {
      // The stripe of the feed case scaled to the output width: at W 1920 the offset wraps at 1800
      // and the stripe is 480 bytes, as in RunFeed.
      std::fill_n(picture.begin() + y * params.W + (i * 7 * params.W / 1920) % (params.W * 15 / 16), params.W / 4,
                  uint8_t(i * 3));
    }
    child->WriteStdin(picture.data(), picture.size());
    next += period;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, next - MonoClock::Now())));
  }
  const double pct = 100.0 * (CpuSeconds(child->Pid()) - cpu0) / (MonoClock::ToMs(MonoClock::Now() - t0) / 1000.0);
  child->End(5000);
  return pct;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 3 seconds, so one warm-up second still leaves data; a non-numeric argument gives 0
  // and so 3.
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  const auto ffmpeg = output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  if (!ffmpeg) {
    std::fprintf(stderr, "%s\n", output::ffmpeg::FfmpegLocator::kNotFound);
    return 1;
  }
  render::GpuDeviceOptions options;
  options.Display = platform::gl::DisplayKind::Headless;
  render::GpuDevice device(0, true, options);
  device.Context()->Release();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f, %ld cores online, %d s per case\n", load[0], load[1], load[2],
              sysconf(_SC_NPROCESSORS_ONLN), seconds);
  for (const output::FeedParams params : {output::FeedParams{640, 360, 30, 1000}, output::FeedParams{1280, 720, 30, 3000}}) {
    const Figures f = RunFeed(device, *ffmpeg, params, seconds);
    // Runs after the feed case has stopped, so the two encoders never run at the same time.
    const double anchor = RunAnchor(*ffmpeg, params, seconds);
    // The ratio is printed as 0 when the anchor figure is not positive, for example when its /proc
    // read failed.
    std::printf("%dx%d@30/%dk: tap p50 %.0f us p99 %.0f us, %.2f allocs/tap; due->packet p50 %.1f ms p95 %.1f ms; "
                "%lld packets, %lld tap drops; ffmpeg %.1f %% of a core, anchor %.1f %% (ratio %.2f)\n",
                params.W, params.H, params.Kbps, f.tap_p50_us, f.tap_p99_us, f.allocs_per_tap, f.lat_p50_ms, f.lat_p95_ms,
                static_cast<long long>(f.packets), static_cast<long long>(f.dropped), f.cpu_pct, anchor,
                anchor > 0 ? f.cpu_pct / anchor : 0);
  }
  device.Dispose();
  return 0;
}
