// The session on the real GPU path (llvmpipe): program textures in, NV12 conversion or BGRA
// readback on the writer's own context, real ffmpeg out. Colours must come out BT.709 in both
// feed modes, and every written frame must be in the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "output/encoder/encoder_session.h"
#include "output/encoder/gl_gpu_set.h"
#include "output/encoder/tests/encoder_harness.h"
#include "platform/gl/gl_texture.h"
#include "render/gpu_device.h"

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

    platform::gl::GlTexture program(GL_RGBA8, kW, kH);
    std::vector<uint8_t> bgra(static_cast<size_t>(kW * kH * 4));
    const int64_t start = platform::MonoNowNs() + 200 * platform::kNsPerMs;
    const int per_colour = 30;
    // ffmpeg reads its frames only once it has probed the sound too: audio must flow.
    const std::vector<float> silence(960);
    int64_t next_block = 0;
    for (int f = 0; f < per_colour * 4; ++f) {
      const Rgb c = colours[f / per_colour];
      for (size_t p = 0; p < bgra.size(); p += 4) {
        bgra[p] = static_cast<uint8_t>(c.b);
        bgra[p + 1] = static_cast<uint8_t>(c.g);
        bgra[p + 2] = static_cast<uint8_t>(c.r);
        bgra[p + 3] = 255;
      }
      program.Upload(GL_BGRA, bgra.data());
      const int64_t due = start + f * platform::kNsPerSecond / 30;
      platform::SleepUntilNs(due);
      for (; start + (next_block + 1) * 10 * platform::kNsPerMs <= due; ++next_block) {
        session.OnAudio(silence, start + (next_block + 1) * 10 * platform::kNsPerMs);
      }
      session.OnFrame(program, due);
    }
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
    // The middle frame of each colour, at the picture's centre.
    int checked = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t f = static_cast<size_t>(i * per_colour + per_colour / 2);
      if ((f + 1) * frame > yuv.size()) break;
      const auto* base = reinterpret_cast<const uint8_t*>(yuv.data()) + f * frame;
      const size_t cy = kH / 2, cx = kW / 2;
      const double y = base[cy * kW + cx];
      const uint8_t* uv = base + kW * kH + (cy / 2) * kW + (cx / 2) * 2;
      const auto want = Bt709(colours[i]);
      EXPECT_NEAR(y, want[0], 2.5) << "colour " << i;
      EXPECT_NEAR(uv[0], want[1], 2.5) << "colour " << i;
      EXPECT_NEAR(uv[1], want[2], 2.5) << "colour " << i;
      ++checked;
    }
    EXPECT_EQ(checked, 4) << h.Log() << " dropped " << h.setup.Counters->FramesDropped.load();
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
