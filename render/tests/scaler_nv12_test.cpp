/*
 * Checks on a headless GPU device that Nv12Converter turns a BGRA texture into a full-size luma
 * plane and a half-size interleaved Cb/Cr plane with limited-range BT.709 values, and that
 * GpuScaler matches a CPU bilinear reference. Frames are built on the CPU with Bgra, uploaded as
 * textures, converted or scaled, then read back and compared with tables or with the reference.
 * One device is created for the whole suite and deleted after its last test. When ffmpeg is
 * installed, the last test hands it the read-back planes and requires the picture it rebuilds to
 * be close to the source.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "render/gpu_scaler.h"
#include "render/nv12_converter.h"
#include "render/tests/gpu_test_util.h"

// Declared here for posix_spawnp, which takes the environment to pass to the child.
extern char** environ;

namespace brenic::engine::render {
namespace {

using platform::gl::GlTexture;

class ScalerNv12Test : public ::testing::Test {
 protected:
  // Held by a raw pointer from suite set-up to tear-down, so every test shares one device.
  static void SetUpTestSuite() { device_ = testing::HeadlessDevice().release(); }
  static void TearDownTestSuite() { delete device_; }

  // A BGRA frame from a per-pixel function returning {r, g, b}.
  template <typename F>
  static std::vector<uint8_t> Bgra(int w, int h, F rgb) {
    std::vector<uint8_t> px;
    px.reserve(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The callback gives r, g, b; they are stored in B, G, R order with alpha 255.
        auto [r, g, b] = rgb(x, y);
        px.insert(px.end(), {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 255});
      }
    }
    return px;
  }
  static GlTexture Upload(int w, int h, const std::vector<uint8_t>& bgra) {
    return testing::MakeTexture(GL_RGBA8, GL_BGRA, w, h, bgra);
  }

  static GpuDevice* device_;
};
GpuDevice* ScalerNv12Test::device_ = nullptr;

TEST_F(ScalerNv12Test, ColourTable) {
  // Expected limited-range values: white 235 and black 16 luma with neutral 128 chroma; red gives
  // Y = 16 + 219 * 0.2126 = 62.6, hence 63.
  struct Case { const char* name; int r, g, b, y, cb, cr; };
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
      {"blue", 0, 0, 255, 32, 240, 118},       {"grey", 128, 128, 128, 126, 128, 128},
  };
  // A 4 x 2 frame gives a 2 x 1 chroma plane, one Cb/Cr pair per 2 x 2 block.
  Nv12Converter converter(*device_, 4, 2);
  EXPECT_EQ(converter.ChromaWidth(), 2);
  EXPECT_EQ(converter.ChromaHeight(), 1);
  for (const auto& c : cases) {
    GlTexture source = Upload(4, 2, Bgra(4, 2, [&](int, int) { return std::array<int, 3>{c.r, c.g, c.b}; }));
    converter.Convert(source);
    auto luma = testing::ReadBack(converter.Luma(), GL_RED);
    auto chroma = testing::ReadBack(converter.Chroma(), GL_RG);
    ASSERT_EQ(luma.size(), 8u);
    ASSERT_EQ(chroma.size(), 4u);
    // Index 5 is row 1, column 1 of the 4-wide luma plane; chroma bytes 2 and 3 are the Cb and Cr
    // of the second pair.
    EXPECT_NEAR(luma[5], c.y, 1) << c.name;
    EXPECT_NEAR(chroma[2], c.cb, 1) << c.name;
    EXPECT_NEAR(chroma[3], c.cr, 1) << c.name;
  }
}

TEST_F(ScalerNv12Test, ChromaFilterTaps) {
  // 8 × 2 black frame with red pixels; the Cr offset of full red is 112 (240 - 128).
  struct Case { const char* what; int column; bool both_rows; std::array<int, 4> cr; };
  // Read from the numbers: sample u takes columns 2u - 1, 2u and 2u + 1 with weights 1/4, 1/2, 1/4
  // and averages the two rows. Red at column 4 gives 128 + 112/2 = 184 at sample 2; at column 3 it
  // gives 28 to samples 1 and 2; at column 0 the repeated edge adds 1/4 to 1/2, so 128 + 84 = 212;
  // on one row only, the 56 halves to 28.
  const Case cases[] = {
      {"odd column", 3, true, {128, 156, 156, 128}},
      {"even column", 4, true, {128, 128, 184, 128}},
      {"left edge repeats", 0, true, {212, 128, 128, 128}},
      {"right edge", 7, true, {128, 128, 128, 156}},
      {"one row only", 4, false, {128, 128, 156, 128}},
  };
  Nv12Converter converter(*device_, 8, 2);
  for (const auto& c : cases) {
    GlTexture source = Upload(8, 2, Bgra(8, 2, [&](int x, int y) {
      const bool red = x == c.column && (c.both_rows || y == 0);
      return std::array<int, 3>{red ? 255 : 0, 0, 0};
    }));
    converter.Convert(source);
    auto chroma = testing::ReadBack(converter.Chroma(), GL_RG);
    ASSERT_EQ(chroma.size(), 8u);
    // Odd bytes of the interleaved plane are Cr.
    for (int u = 0; u < 4; ++u) EXPECT_NEAR(chroma[static_cast<size_t>(u * 2 + 1)], c.cr[static_cast<size_t>(u)], 1) << c.what << " sample " << u;
  }
}

TEST_F(ScalerNv12Test, OddSizesAndSourceSizes) {
  // 7 x 5 gives a 3 x 2 chroma plane, each side halved and rounded down.
  Nv12Converter odd(*device_, 7, 5);
  EXPECT_EQ(odd.Chroma().Width(), 3);
  EXPECT_EQ(odd.Chroma().Height(), 2);
  // A larger source is cropped to its top-left part; a smaller one is refused.
  GlTexture larger = Upload(9, 6, Bgra(9, 6, [](int x, int) { return std::array<int, 3>{x < 7 ? 255 : 0, 255, 255}; }));
  odd.Convert(larger);
  auto luma = testing::ReadBack(odd.Luma(), GL_RED);
  ASSERT_EQ(luma.size(), 35u);
  for (uint8_t y : luma) EXPECT_NEAR(y, 235, 1);
  GlTexture smaller = Upload(6, 5, Bgra(6, 5, [](int, int) { return std::array<int, 3>{0, 0, 0}; }));
  EXPECT_THROW(odd.Convert(smaller), std::invalid_argument);
  // Construction itself fails for a width of 1.
  EXPECT_THROW(Nv12Converter(*device_, 1, 4), platform::gl::GpuError);
}

// Bilinear sample of a BGRA picture at texture coordinate (u, v) with clamped edges, as RGB.
std::array<double, 3> Bilinear(const std::vector<uint8_t>& bgra, int w, int h, double u, double v) {
  // Texel centres sit at half-pixel offsets, so coordinate u maps to fx = u*w - 0.5; u = 0.5 on w
  // = 2 gives 0.5, halfway between texels 0 and 1.
  const double fx = u * w - 0.5, fy = v * h - 0.5;
  const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  const double ax = fx - x0, ay = fy - y0;
  auto at = [&](int x, int y, int c) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    // Index 2 - c turns RGB channel c into the B, G, R byte order of the buffer.
    return static_cast<double>(bgra[static_cast<size_t>((y * w + x) * 4 + (2 - c))]);
  };
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c) {
    out[static_cast<size_t>(c)] = (1 - ay) * ((1 - ax) * at(x0, y0, c) + ax * at(x0 + 1, y0, c)) +
                                  ay * ((1 - ax) * at(x0, y0 + 1, c) + ax * at(x0 + 1, y0 + 1, c));
  }
  return out;
}

TEST_F(ScalerNv12Test, ScalerMatchesBilinearAtPixelCentres) {
  struct Case { int sw, sh, dw, dh; };
  // A downscale, an upscale from 2 x 2 to 5 x 3, and a reduction to one pixel, which samples at
  // the centre and must equal the mean of all four.
  const Case cases[] = {{1920, 1080, 1280, 720}, {2, 2, 5, 3}, {2, 2, 1, 1}};
  for (const auto& c : cases) {
    auto src = Bgra(c.sw, c.sh, [&](int x, int y) {
      return c.sw > 2 ? std::array<int, 3>{x * 255 / (c.sw - 1), y * 255 / (c.sh - 1), (x + y) % 256}
                      : std::array<int, 3>{x ? 200 : 0, y ? 100 : 20, 60};
    });
    GlTexture source = Upload(c.sw, c.sh, src);
    GpuScaler scaler(*device_, c.dw, c.dh);
    scaler.Scale(source);
    auto out = testing::ReadBack(scaler.Output(), GL_RGBA);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.dw * c.dh * 4));
    int worst = 0;
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) {
        // The blue channel wraps at 256 in the large case; bilinear across the wrap is no reference.
        auto want = Bilinear(src, c.sw, c.sh, (x + 0.5) / c.dw, (y + 0.5) / c.dh);
        // Readback is RGBA, so index ch matches the reference's R, G, B; the large case stops
        // before blue.
        for (int ch = 0; ch < (c.sw > 2 ? 2 : 3); ++ch) {
          const int got = out[static_cast<size_t>((y * c.dw + x) * 4 + ch)];
          worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(want[static_cast<size_t>(ch)]))));
        }
      }
    }
    // At most one level off anywhere, measured against the rounded reference.
    EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

// Runs a program with arguments (no shell); returns its exit status or -1.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to /dev/null so ffmpeg's output stays out of the test log; stderr is
  // kept.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; a failed spawn returns -1.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal also counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ScalerNv12Test, FfmpegReadsThePlanesBackAsTheSourcePicture) {
  // Any failure to run ffmpeg -version skips the test instead of failing it.
  if (RunProgram({"ffmpeg", "-loglevel", "quiet", "-version"}) != 0) GTEST_SKIP() << "no ffmpeg";
  constexpr int kW = 640, kH = 360;
  // Smooth colour fields (4:2:0 keeps them); green rises downwards, so a flip costs ~20 dB.
  auto src = Bgra(kW, kH, [](int x, int y) {
    return std::array<int, 3>{30 + x * 190 / kW, 20 + y * 200 / kH, 220 - x * 150 / kW};
  });
  GlTexture source = Upload(kW, kH, src);
  Nv12Converter converter(*device_, kW, kH);
  converter.Convert(source);
  auto luma = testing::ReadBack(converter.Luma(), GL_RED);
  auto chroma = testing::ReadBack(converter.Chroma(), GL_RG);
  // NV12 holds w*h luma bytes and w*h/2 chroma bytes: 230400 + 115200 = 345600 for 640 x 360.
  ASSERT_EQ(luma.size() + chroma.size(), static_cast<size_t>(kW * kH * 3 / 2));

  // The process id keeps parallel runs from sharing the folder.
  const auto dir = std::filesystem::temp_directory_path() / ("brenic-nv12-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.nv12", out = dir / "out.bgra";
  {
    std::ofstream file(in, std::ios::binary);
    // NV12 layout: the whole luma plane, then the interleaved chroma plane.
    file.write(reinterpret_cast<const char*>(luma.data()), static_cast<std::streamsize>(luma.size()));
    file.write(reinterpret_cast<const char*>(chroma.data()), static_cast<std::streamsize>(chroma.size()));
  }
  // ffmpeg reads the raw planes as BT.709 limited range, the matrix and range the converter
  // writes, and returns BGRA in the source's byte order.
  const int status = RunProgram({"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "640x360",
                          "-i", in.string(), "-vf", "scale=in_color_matrix=bt709:in_range=tv,format=bgra", "-f",
                          "rawvideo", out.string()});
  ASSERT_EQ(status, 0);
  std::ifstream file(out, std::ios::binary);
  std::vector<uint8_t> back((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Removed before the size check, so a failing size assertion still leaves no folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(back.size(), src.size());
  double squared = 0;
  size_t n = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    // Alpha is skipped; only the colour channels count.
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(src[i]) - back[i];
    squared += d * d;
    ++n;
  }
  // PSNR = 10 log10(255² / mean squared error), with a floor of 1e-9 so a perfect match never
  // divides by zero; 40 dB means a mean squared error under 6.5, about 2.5 levels RMS.
  const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squared / static_cast<double>(n), 1e-9));
  EXPECT_GT(psnr, 40.0) << psnr;
}

}  // namespace
}  // namespace brenic::engine::render
