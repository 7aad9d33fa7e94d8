// The session on the real GPU path (llvmpipe): program textures in, NV12 conversion or BGRA
// readback on the writer's own context, real ffmpeg out. Colours must come out BT.709 in both
// feed modes, and every written frame must be in the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "output/encoder/encoder_session.h"
#include "output/encoder/gl_gpu_set.h"
#include "output/encoder/tests/encoder_harness.h"
#include "platform/gl/gl_texture.h"
#include "render/gpu_device.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace testing;

struct Rgb {
  int r, g, b;
};

// BT.709 limited range, the way the converter and the BGRA filter must both produce it.
std::array<double, 3> Bt709(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

TEST(EncoderGpuTest, ColoursSurviveBothFeedModesAsBt709) {
  render::testing::KeepDriverLoaded();
  render::GpuDeviceOptions options;
  options.Display = platform::gl::DisplayKind::Headless;
  render::GpuDevice device(0, true, options);
  const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 120, 40}};
  constexpr int kW = 320, kH = 180;
  for (bool nv12 : {true, false}) {
    SCOPED_TRACE(nv12 ? "nv12" : "bgra");
    Harness h(kRealFfmpeg, kW, kH, nv12);
    h.setup.Video.BitrateKbps = 4000;
    h.setup.GpuSets = std::make_shared<GpuSetCache>(
        [&device](int w, int ht, bool n) { return std::make_shared<GlGpuSet>(device, w, ht, n); });
    EncoderSession session(h.setup);
    bool requested = false;
    std::thread run([&] { requested = session.Run(); });

    while (!session.Ready()) platform::SleepForNs(platform::kNsPerMs);
    platform::gl::GlTexture program(GL_RGBA8, kW, kH);
    std::vector<uint8_t> bgra(static_cast<size_t>(kW * kH * 4));
    const int64_t start = platform::MonoNowNs() + 200 * platform::kNsPerMs;
    // A second of each colour, in lockstep: a frame goes only once the feed has dealt with every
    // frame before it. A loaded machine would otherwise drop frames, and the pacer fills each
    // gap with the picture before it, so a colour's frames could come out as its predecessor's.
    // The sound follows the clock, 100 ms ahead: ffmpeg takes pictures only while sound comes.
    const int per_colour = 30;
    const std::vector<float> silence(960);
    const EncoderCounters& counters = *h.setup.Counters;
    auto dealt = [&] {
      return counters.FramesWritten.load() - counters.FramesDuplicated.load() + counters.FramesSkipped.load() +
             counters.FramesDropped.load();
    };
    int64_t next_block = 0, late = 0;
    auto sound = [&] {
      const int64_t until = platform::MonoNowNs() + 100 * platform::kNsPerMs;
      for (; start + next_block * 10 * platform::kNsPerMs <= until; ++next_block) {
        session.OnAudio(silence, start + (next_block + 1) * 10 * platform::kNsPerMs);
      }
    };
    auto wait_dealt = [&](int64_t frames) {
      const int64_t give_up = platform::MonoNowNs() + 60 * platform::kNsPerSecond;
      while (dealt() < frames && platform::MonoNowNs() < give_up) {
        sound();
        platform::SleepForNs(platform::kNsPerMs);
      }
      return dealt() >= frames;
    };
    for (int64_t f = 0; f < 4 * per_colour; ++f) {
      const int64_t due = start + f * platform::kNsPerSecond / 30;
      platform::SleepUntilNs(due);
      sound();
      if (!wait_dealt(f)) ++late;
      const Rgb c = colours[f / per_colour];
      for (size_t p = 0; p < bgra.size(); p += 4) {
        bgra[p] = static_cast<uint8_t>(c.b);
        bgra[p + 1] = static_cast<uint8_t>(c.g);
        bgra[p + 2] = static_cast<uint8_t>(c.r);
        bgra[p + 3] = 255;
      }
      program.Upload(GL_BGRA, bgra.data());
      session.OnFrame(program, due);
    }
    if (!wait_dealt(4 * per_colour)) ++late;
    // Let the writer take the last frames before the end.
    platform::SleepForNs(300 * platform::kNsPerMs);
    session.Stop();
    run.join();
    ASSERT_TRUE(requested);
    ASSERT_EQ(session.Error(), std::nullopt) << h.Log();
    EXPECT_GT(session.TapMsAvg(), 0);
    EXPECT_GT(session.ReadbackMsAvg(), 0);

    const std::string ts = h.tmp / "out.ts";
    WriteBytes(ts, h.collected->Bytes());
    Shell("ffmpeg -v error -y -i " + ts + " -vsync passthrough -f rawvideo -pix_fmt nv12 " + h.tmp / "v.yuv");
    const std::string yuv = ReadFile(h.tmp / "v.yuv");
    const size_t frame = kW * kH * 3 / 2;
    const int64_t frames = static_cast<int64_t>(yuv.size() / frame);
    EXPECT_EQ(frames, h.setup.Counters->FramesWritten.load());
    // Each decoded frame's centre goes to its nearest colour; the middle frame of each colour's
    // longest run must match BT.709 (frames near a change carry the encoder's blending).
    struct Run {
      size_t first = 0, length = 0;
    };
    std::array<Run, 4> longest{};
    std::array<std::array<double, 3>, 4> want;
    for (int i = 0; i < 4; ++i) want[i] = Bt709(colours[i]);
    auto centre = [&](size_t f) {
      const auto* base = reinterpret_cast<const uint8_t*>(yuv.data()) + f * frame;
      const size_t cy = kH / 2, cx = kW / 2;
      const uint8_t* uv = base + kW * kH + (cy / 2) * kW + (cx / 2) * 2;
      return std::array<double, 3>{double(base[cy * kW + cx]), double(uv[0]), double(uv[1])};
    };
    int prev = -1;
    size_t run_first = 0;
    for (size_t f = 0; f <= static_cast<size_t>(frames); ++f) {
      int nearest = -1;
      if (f < static_cast<size_t>(frames)) {
        const auto px = centre(f);
        double best = 1e9;
        for (int i = 0; i < 4; ++i) {
          const double d = std::fabs(px[0] - want[i][0]) + std::fabs(px[1] - want[i][1]) + std::fabs(px[2] - want[i][2]);
          if (d < best) best = d, nearest = i;
        }
      }
      if (nearest != prev) {
        if (prev >= 0 && f - run_first > longest[prev].length) longest[prev] = {run_first, f - run_first};
        prev = nearest;
        run_first = f;
      }
    }
    int checked = 0;
    std::string runs;
    for (int i = 0; i < 4; ++i) {
      runs += " " + std::to_string(longest[i].length);
      if (longest[i].length < 10) continue;
      const auto px = centre(longest[i].first + longest[i].length / 2);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], want[i][k], 2.5) << "colour " << i << " component " << k;
      ++checked;
    }
    EXPECT_EQ(checked, 4) << h.Log() << " dropped " << counters.FramesDropped.load() << ", sent late " << late
                          << ", longest runs" << runs;
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
