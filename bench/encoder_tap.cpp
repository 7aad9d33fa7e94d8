// Timing program on llvmpipe: the shared encoder's tap on the render thread (NV12 conversion or
// BGRA, staging copy) and its readback on the video feed thread, in a real session with ffmpeg
// encoding in real time. Per configuration: OnFrame µs p50/p99/max, operator-new calls per
// OnFrame (expect 0), readback ms per frame (whole session), frames written/dropped while
// measured (after ffmpeg has started).
// Usage: encoder_tap [seconds=4]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/gpu_bench_util.h"
#include "bench/percentile.h"
#include "output/encoder/encoder_session.h"
#include "output/encoder/gl_gpu_set.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"
#include "platform/gl/gl_texture.h"

using namespace brenic;
using namespace brenic::engine::output::ffmpeg;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4;
  auto& device = bench::Device();
  device.Context()->MakeCurrent();
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("llvmpipe, libx264 veryfast in real time, %.0f s each; load average %.2f %.2f %.2f; counting new: %s\n",
              seconds, load[0], load[1], load[2], platform::AllocCounterLinked() ? "yes" : "no");
  std::printf("%-10s %-5s %9s %9s %9s %11s %11s %8s %8s\n", "size", "feed", "tap p50", "tap p99", "tap max",
              "news/call", "readback ms", "written", "dropped");
  struct Config {
    int w, h;
    bool nv12;
  };
  for (const Config c : {Config{1280, 720, true}, Config{1280, 720, false}, Config{1920, 1080, true},
                         Config{1920, 1080, false}}) {
    EncoderSessionSetup setup;
    setup.FfmpegPath = "/usr/bin/ffmpeg";
    setup.Encoder = "libx264";
    setup.Video.Width = c.w;
    setup.Video.Height = c.h;
    setup.Video.Preset = "economy";
    setup.Nv12 = c.nv12;
    setup.Counters = std::make_shared<EncoderCounters>();
    setup.GpuSets = std::make_shared<GpuSetCache>(
        [&](int w, int h, bool n) { return std::make_shared<GlGpuSet>(device, w, h, n); });
    EncoderSession session(setup);
    std::thread run([&] { session.Run(); });
    platform::gl::GlTexture program(GL_RGBA8, c.w, c.h);
    std::vector<uint8_t> px(static_cast<size_t>(c.w) * c.h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13);
    program.Upload(GL_BGRA, px.data());
    glFinish();
    const std::vector<float> silence(960);
    while (!session.Ready()) platform::SleepForNs(1'000'000);
    const int64_t start = platform::MonoNowNs() + 500 * platform::kNsPerMs;
    const int frames = static_cast<int>(seconds * 30);
    std::vector<int64_t> tap_ns;
    tap_ns.reserve(static_cast<size_t>(frames));
    uint64_t news = 0;
    int64_t block = 0, f = 0;
    auto tick = [&](bool measure) {
      const int64_t due = start + f++ * platform::kNsPerSecond / 30;
      platform::SleepUntilNs(due);
      for (; start + (block + 1) * 10'000'000 <= due; ++block) session.OnAudio(silence, start + (block + 1) * 10'000'000);
      const uint64_t n0 = platform::ThreadAllocationCount();
      const int64_t t0 = platform::MonoNowNs();
      session.OnFrame(program, due);
      const int64_t t1 = platform::MonoNowNs();
      if (measure) {
        news += platform::ThreadAllocationCount() - n0;
        tap_ns.push_back(t1 - t0);
      }
    };
    // Warm-up in real time until ffmpeg encodes (it starts slowly under load; the converter sets
    // up on first use): only the frames after it are measured.
    while (session.OutputBytes() == 0 && f < 30 * 60) tick(false);
    for (int i = 0; i < 15; ++i) tick(false);
    const int64_t written0 = setup.Counters->FramesWritten.load();
    const int64_t dropped0 = setup.Counters->FramesDropped.load();
    for (int i = 0; i < frames; ++i) tick(true);
    const int64_t written = setup.Counters->FramesWritten.load() - written0;
    const int64_t dropped = setup.Counters->FramesDropped.load() - dropped0;
    platform::SleepForNs(300 * platform::kNsPerMs);
    session.Stop();
    run.join();
    std::sort(tap_ns.begin(), tap_ns.end());
    std::printf("%4dx%-5d %-5s %7.0fus %7.0fus %7.0fus %11.2f %11.2f %8lld %8lld%s\n", c.w, c.h, c.nv12 ? "nv12" : "bgra",
                bench::Percentile(tap_ns, 0.5) / 1e3, bench::Percentile(tap_ns, 0.99) / 1e3,
                static_cast<double>(tap_ns.back()) / 1e3, static_cast<double>(news) / static_cast<double>(tap_ns.size()),
                session.ReadbackMsAvg(), static_cast<long long>(written), static_cast<long long>(dropped),
                session.Error() ? (" error: " + *session.Error()).c_str() : "");
  }
  return 0;
}
