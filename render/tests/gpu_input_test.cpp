#include "render/gpu_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "capture/color_convert.h"
#include "capture/tests/test_pictures.h"
#include "core/frame_lease.h"
#include "core/frame_ring.h"
#include "platform/gl/gpu_error.h"
#include "platform/process/captured_run.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

using capture::ColorConvert;
using platform::gl::GlFramebuffer;
using platform::gl::GlTexture;
using platform::gl::GpuError;
using Px = std::array<int, 4>;  // B, G, R, A

constexpr UploadMode kModes[] = {UploadMode::Update, UploadMode::Map};

const char* Name(UploadMode mode) { return mode == UploadMode::Map ? "map" : "update"; }

VideoFormat Format(PixelFormat pixel, int w, int h, ColorMatrix matrix = ColorMatrix::Bt709, bool full = false) {
  return {.Width = w, .Height = h, .Pixel = pixel, .Fps = {30, 1}, .Matrix = matrix, .FullRange = full};
}

// A 24-bit picture, B, G, R per pixel, tight rows.
struct Bgr {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  Px At(int x, int y) const {
    const size_t i = static_cast<size_t>((y * w + x) * 3);
    return {px[i], px[i + 1], px[i + 2], 255};
  }
};

// Colour bars over ramps, one colour per 2 x 2 block, so 4:2:0 and 4:2:2 lose nothing inside
// a block.
Bgr BarsAndRamps(int w, int h) {
  static constexpr int kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                      {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};  // B, G, R
  Bgr out{w, h, {}};
  const int bw = (w + 1) / 2, bh = (h + 1) / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int bx = x / 2, by = y / 2;
      if (by < (bh + 1) / 2) {
        const int* bar = kBars[bx * 8 / bw];
        out.px.insert(out.px.end(), {static_cast<uint8_t>(bar[0]), static_cast<uint8_t>(bar[1]),
                                     static_cast<uint8_t>(bar[2])});
      } else {
        const int r = bx * 255 / std::max(1, bw - 1);
        const int b = by * 255 / std::max(1, bh - 1);
        out.px.insert(out.px.end(), {static_cast<uint8_t>(b), static_cast<uint8_t>(255 - r), static_cast<uint8_t>(r)});
      }
    }
  }
  return out;
}

// Premultiplied B, G, R, A pixels at half alpha.
std::vector<uint8_t> HalfTransparent(int w, int h) {
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {static_cast<uint8_t>(40 + i), 80, 120, 128});
  return px;
}

// A frame leased from a ring of its own, as the render side gets it from a source.
struct Leased {
  std::shared_ptr<FrameRing> ring;
  FrameLease lease;
  const FrameView& View() const { return lease.View(); }
};

Leased Lease(const VideoFormat& format, const std::function<void(uint8_t*)>& fill) {
  Leased out{std::make_shared<FrameRing>(3, nullptr), {}};
  fill(out.ring->BeginWrite(format));
  out.ring->EndWrite(1, -1);
  out.lease = FrameLease::TryAcquireLatest(out.ring, 0);
  return out;
}

Leased FromPicture(const Bgr& picture, const VideoFormat& format) {
  return Lease(format, [&](uint8_t* buffer) {
    ColorConvert::FromBgr(picture.px.data(), picture.w * 3, 3, buffer, format);
  });
}

Leased FromBytes(const std::vector<uint8_t>& bytes, const VideoFormat& format) {
  return Lease(format, [&](uint8_t* buffer) { std::memcpy(buffer, bytes.data(), bytes.size()); });
}

// What the conversion of pixel (x, y) must give, from the frame's own samples with the standard
// YCbCr equations: NV12 chroma filtered bilinearly between chroma samples (clamped at the edges),
// 4:2:2 chroma of the pixel's pair, an odd width's lone last pixel repeating its left neighbour.
Px Model(const FrameView& frame, int x, int y) {
  const VideoFormat& f = frame.Format;
  const uint8_t* d = frame.Data;
  const int w = f.Width, h = f.Height;
  double luma = 0, cb = 0, cr = 0;
  switch (f.Pixel) {
    case PixelFormat::Nv12: {
      luma = d[static_cast<size_t>(y) * w + x];
      const int cw = w / 2, ch = h / 2;
      const uint8_t* chroma = d + static_cast<size_t>(w) * h;
      const double fx = (x + 0.5) * cw / w - 0.5, fy = (y + 0.5) * ch / h - 0.5;
      const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
      const double ax = fx - x0, ay = fy - y0;
      auto at = [&](int cx, int cy, int c) {
        cx = std::clamp(cx, 0, cw - 1);
        cy = std::clamp(cy, 0, ch - 1);
        return static_cast<double>(chroma[static_cast<size_t>(cy) * w + cx * 2 + c]);
      };
      auto bilinear = [&](int c) {
        return (1 - ay) * ((1 - ax) * at(x0, y0, c) + ax * at(x0 + 1, y0, c)) +
               ay * ((1 - ax) * at(x0, y0 + 1, c) + ax * at(x0 + 1, y0 + 1, c));
      };
      cb = bilinear(0);
      cr = bilinear(1);
      break;
    }
    case PixelFormat::Yuy2:
    case PixelFormat::Uyvy: {
      int pair = x / 2;
      bool second = (x & 1) == 1;
      if (pair >= w / 2) {
        pair = w / 2 - 1;
        second = true;
      }
      const uint8_t* t = d + static_cast<size_t>(y) * w * 2 + pair * 4;
      const bool yuy2 = f.Pixel == PixelFormat::Yuy2;
      luma = yuy2 ? t[second ? 2 : 0] : t[second ? 3 : 1];
      cb = yuy2 ? t[1] : t[0];
      cr = yuy2 ? t[3] : t[2];
      break;
    }
    default: {
      const uint8_t* p = d + (static_cast<size_t>(y) * w + x) * 4;
      return {p[0], p[1], p[2], p[3]};
    }
  }
  const double kr = f.Matrix == ColorMatrix::Bt709 ? 0.2126 : 0.299;
  const double kb = f.Matrix == ColorMatrix::Bt709 ? 0.0722 : 0.114;
  const double yn = f.FullRange ? luma / 255 : (luma - 16) / 219;
  const double cbn = (cb - 128) / (f.FullRange ? 255 : 224), crn = (cr - 128) / (f.FullRange ? 255 : 224);
  const double r = yn + 2 * (1 - kr) * crn, b = yn + 2 * (1 - kb) * cbn;
  const double g = (yn - kr * r - kb * b) / (1 - kr - kb);
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {byte(b), byte(g), byte(r), 255};
}

// Compares an image (B, G, R, A rows) with want(x, y); one failure line with the worst pixel.
void ExpectImage(const std::vector<uint8_t>& got, int w, int h, const std::function<Px(int, int)>& want,
                 const std::function<bool(int, int)>& checked, int tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), static_cast<size_t>(w) * h * 4) << what;
  int worst = -1, wx = 0, wy = 0;
  Px worst_got{}, worst_want{};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!checked(x, y)) continue;
      const Px expect = want(x, y);
      const uint8_t* p = &got[(static_cast<size_t>(y) * w + x) * 4];
      for (int c = 0; c < 4; ++c) {
        const int error = std::abs(p[c] - expect[c]);
        if (error > worst) {
          worst = error;
          wx = x;
          wy = y;
          worst_got = {p[0], p[1], p[2], p[3]};
          worst_want = expect;
        }
      }
    }
  }
  EXPECT_LE(worst, tolerance) << what << ": pixel (" << wx << ", " << wy << ") is " << worst_got[0] << ","
                              << worst_got[1] << "," << worst_got[2] << "," << worst_got[3] << ", want "
                              << worst_want[0] << "," << worst_want[1] << "," << worst_want[2] << ","
                              << worst_want[3];
}

auto Everywhere = [](int, int) { return true; };

// Keeps whatever error GL has pending out of the next test's checks.
void DrainGlErrors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

class GpuInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = testing::HeadlessDevice().release();
    shaders_ = new Shaders(*device_);
  }
  static void TearDownTestSuite() {
    delete shaders_;
    delete device_;
  }
  void TearDown() override { DrainGlErrors(); }

  // A slot as the upload thread keeps one: a texture of the frame's size and this context's FBO.
  struct Slot {
    GlTexture texture;
    GlFramebuffer fbo;
    UploadTarget Target() const { return {&fbo, texture.Name(), texture.Width(), texture.Height()}; }
  };
  static Slot MakeSlot(int w, int h) {
    Slot slot{GlTexture(GL_RGBA8, w, h), {}};
    slot.fbo = GlFramebuffer(slot.texture);
    return slot;
  }

  // A picture as the compositor sees it: sampled with PSTex into a target of its size (a Bgra
  // plane reads through its swizzle), read back as B, G, R, A.
  static std::vector<uint8_t> Sampled(const GlTexture& picture) {
    if (!picture) return {};
    Slot slot = MakeSlot(picture.Width(), picture.Height());
    slot.fbo.Bind();
    Shaders::SetOpaque();
    DrawCB cb;
    cb.prm[0] = 1;
    shaders_->Draw(shaders_->PSTex(), cb, picture.Name());
    glBindTextureUnit(0, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    return testing::ReadBack(slot.texture, GL_BGRA);
  }

  // The frame through both paths: {Upload's picture, UploadInto's slot}.
  struct Both {
    std::vector<uint8_t> upload, into;
  };
  static Both UploadBoth(const FrameView& frame, UploadMode mode, const std::function<void()>& before = [] {}) {
    GpuInput compositor(*device_, mode), pipe(*device_, mode);
    DrawCB scratch;
    before();
    compositor.Upload(frame, *shaders_, scratch);
    Slot slot = MakeSlot(frame.Format.Width, frame.Format.Height);
    before();
    pipe.UploadInto(frame, *shaders_, scratch, slot.Target());
    return {Sampled(compositor.Picture()), testing::ReadBack(slot.texture, GL_BGRA)};
  }

  static GpuDevice* device_;
  static Shaders* shaders_;
};
GpuDevice* GpuInputTest::device_ = nullptr;
Shaders* GpuInputTest::shaders_ = nullptr;

TEST(UploadModeTest, OnlyMapSelectsMapMode) {
  EXPECT_EQ(ParseUploadMode("map"), UploadMode::Map);
  for (const char* other : {"MAP", "map ", "", "update", "1"}) EXPECT_EQ(ParseUploadMode(other), UploadMode::Update) << other;
  EXPECT_EQ(ParseUploadMode(nullptr), UploadMode::Update);
}

// Picture -> ColorConvert -> ring lease -> both upload paths -> readback, for every format,
// matrix and range: the picture comes back, and the two paths agree byte for byte.
TEST_F(GpuInputTest, RoundTripEveryFormatMatrixAndRange) {
  constexpr int kW = 64, kH = 32;
  const Bgr picture = BarsAndRamps(kW, kH);
  for (PixelFormat pixel : kPixelFormats) {
    for (ColorMatrix matrix : {ColorMatrix::Bt709, ColorMatrix::Bt601}) {
      for (bool full : {false, true}) {
        const std::string what = std::string(PixelFormatName(pixel)) +
                                 (matrix == ColorMatrix::Bt709 ? " bt709" : " bt601") + (full ? " full" : " limited");
        Leased frame = FromPicture(picture, Format(pixel, kW, kH, matrix, full));
        const Both out = UploadBoth(frame.View(), UploadMode::Update);
        EXPECT_EQ(out.upload, out.into) << what;
        ExpectImage(out.upload, kW, kH, [&](int x, int y) { return Model(frame.View(), x, y); }, Everywhere, 2,
                    what + " against the frame's samples");
        // NV12 chroma is filtered between blocks; where the blocks around a pixel share its colour
        // (and always for the other formats) the picture itself comes back.
        auto uniform = [&](int x, int y) {
          if (pixel != PixelFormat::Nv12) return true;
          const int bx = x / 2, by = y / 2;
          for (int ny = std::max(0, by * 2 - 2); ny < std::min(kH, by * 2 + 4); ++ny) {
            for (int nx = std::max(0, bx * 2 - 2); nx < std::min(kW, bx * 2 + 4); ++nx) {
              if (picture.At(nx, ny) != picture.At(x, y)) return false;
            }
          }
          return true;
        };
        ExpectImage(out.upload, kW, kH, [&](int x, int y) { return picture.At(x, y); }, uniform, 3,
                    what + " against the picture");
      }
    }
  }
}

// Frames that ffmpeg made, against ffmpeg's own BGRA of the same frames: a Cb/Cr or Y0/Y1 swap
// shared by our producer and our programs passes the round trip and fails here.
std::string FindFfmpeg() {
  if (const char* set = std::getenv("BRENIC_FFMPEG"); set && *set) return set;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/ffmpeg";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::vector<uint8_t> WithoutAlpha(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> bgr;
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) bgr.insert(bgr.end(), {bgra[i], bgra[i + 1], bgra[i + 2]});
  return bgr;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(GpuInputTest, FfmpegFramesMatchFfmpegsOwnConversion) {
  const std::string ffmpeg = FindFfmpeg();
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg not found (set BRENIC_FFMPEG)";
  constexpr int kW = 320, kH = 180;
  char dir_template[] = "/tmp/brenic-gpu-input-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  // Smooth fields; green rises downwards and red to the right, so a flip or a swap costs far more
  // than the threshold.
  Bgr gradient{kW, kH, {}};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      gradient.px.insert(gradient.px.end(), {static_cast<uint8_t>(220 - x * 150 / kW), static_cast<uint8_t>(20 + y * 200 / kH),
                                             static_cast<uint8_t>(30 + x * 190 / kW)});
    }
  }
  {
    std::ofstream file(dir / "in.bgr", std::ios::binary);
    file.write(reinterpret_cast<const char*>(gradient.px.data()), static_cast<std::streamsize>(gradient.px.size()));
  }
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    return platform::RunCaptured(ffmpeg, all, 60000);
  };
  // Per matrix and range, two ffmpeg runs for the three formats: picture -> YCbCr frames,
  // frames -> BGRA. A wrong matrix or range constant costs far more than the threshold.
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  struct Case { PixelFormat pixel; std::string name; };
  const Case cases[] = {{PixelFormat::Nv12, "nv12"}, {PixelFormat::Yuy2, "yuyv422"}, {PixelFormat::Uyvy, "uyvy422"}};
  auto yuv = [&](const Case& c) { return (dir / (c.name + ".yuv")).string(); };
  auto bgra = [&](const Case& c) { return (dir / (c.name + ".bgra")).string(); };
  struct Colour { ColorMatrix matrix; bool full; std::string ff_matrix, ff_range; };
  const Colour colours[] = {{ColorMatrix::Bt709, false, "bt709", "tv"}, {ColorMatrix::Bt709, true, "bt709", "pc"},
                            {ColorMatrix::Bt601, false, "bt601", "tv"}, {ColorMatrix::Bt601, true, "bt601", "pc"}};
  for (const Colour& colour : colours) {
    auto options = [&](const std::string& side) {
      return side + "_color_matrix=" + colour.ff_matrix + ":" + side + "_range=" + colour.ff_range;
    };
    const std::string what = options("out");
    std::vector<std::string> encode = {"-f", "rawvideo", "-pix_fmt", "bgr24", "-s", size, "-i", (dir / "in.bgr").string()};
    std::vector<std::string> decode;
    for (const Case& c : cases) {
      encode.insert(encode.end(), {"-vf", "scale=" + options("out") + ",format=" + c.name, "-f", "rawvideo", yuv(c)});
      decode.insert(decode.end(), {"-f", "rawvideo", "-pix_fmt", c.name, "-s", size, "-i", yuv(c)});
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
      decode.insert(decode.end(), {"-map", std::to_string(i), "-vf", "scale=" + options("in") + ",format=bgra",
                                   "-f", "rawvideo", bgra(cases[i])});
    }
    for (const auto* args : {&encode, &decode}) {
      const auto made = run(*args);
      ASSERT_EQ(made.exit_code, 0) << what << ": " << made.err;
    }
    for (const Case& c : cases) {
      const std::vector<uint8_t> frame_bytes = ReadFile(yuv(c)), reference = ReadFile(bgra(c));
      const VideoFormat format = Format(c.pixel, kW, kH, colour.matrix, colour.full);
      ASSERT_EQ(static_cast<int64_t>(frame_bytes.size()), format.BufferSize()) << c.name << " " << what;
      ASSERT_EQ(reference.size(), static_cast<size_t>(kW * kH * 4)) << c.name << " " << what;
      Leased frame = FromBytes(frame_bytes, format);
      GpuInput input(*device_, UploadMode::Update);
      DrawCB scratch;
      input.Upload(frame.View(), *shaders_, scratch);
      const std::vector<uint8_t> ours = Sampled(input.Picture());
      ASSERT_EQ(ours.size(), reference.size());
      EXPECT_GT(capture::testing_pictures::Psnr(WithoutAlpha(ours), WithoutAlpha(reference)), 35.0) << c.name << " " << what;
    }
  }
  std::filesystem::remove_all(dir);
}

// A top-left marker and 1-px lines at an even and an odd column stay where they are (row 0 is
// the top; the packed formats take the right luma of each pair).
TEST_F(GpuInputTest, MarkersAndOneColumnLinesKeepTheirPlaces) {
  constexpr int kW = 16, kH = 8;
  Bgr picture{kW, kH, {}};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool white = (x < 2 && y < 2) || x == 6 || x == 11;
      const uint8_t v = white ? 255 : 0;
      picture.px.insert(picture.px.end(), {v, v, v});
    }
  }
  struct Probe { int x, y; bool white; };
  const Probe probes[] = {{0, 0, true},  {1, 1, true},  {2, 0, false}, {0, 2, false}, {6, 7, true},  {5, 3, false},
                          {7, 3, false}, {11, 0, true}, {10, 5, false}, {12, 5, false}, {15, 7, false}, {0, 7, false}};
  for (PixelFormat pixel : kPixelFormats) {
    for (UploadMode mode : kModes) {
      Leased frame = FromPicture(picture, Format(pixel, kW, kH));
      const Both out = UploadBoth(frame.View(), mode);
      for (const auto& [name, image] : {std::pair{"Upload", &out.upload}, std::pair{"UploadInto", &out.into}}) {
        ASSERT_EQ(image->size(), static_cast<size_t>(kW * kH * 4));
        for (const Probe& p : probes) {
          const int g = (*image)[static_cast<size_t>((p.y * kW + p.x) * 4 + 1)];
          EXPECT_EQ(g > 200, p.white) << PixelFormatName(pixel) << " " << Name(mode) << " " << name << " (" << p.x
                                      << ", " << p.y << ") = " << g;
        }
      }
    }
  }
}

// Odd and unaligned sizes: both modes give the same bytes, also when the caller left
// premultiplied blending on and GL_UNPACK_ROW_LENGTH at 7; the uploads put that state back.
TEST_F(GpuInputTest, BothModesAgreeOnAwkwardSizesWhateverTheCallerLeft) {
  struct Case { PixelFormat pixel; int w, h; };
  const Case cases[] = {{PixelFormat::Nv12, 322, 180}, {PixelFormat::Nv12, 321, 181}, {PixelFormat::Yuy2, 7, 4},
                        {PixelFormat::Uyvy, 5, 3},     {PixelFormat::Yuy2, 2, 1},     {PixelFormat::Bgra, 1, 1},
                        {PixelFormat::Bgra, 3, 2}};
  auto leave_state = [] {
    Shaders::SetPremultiplied();
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
  };
  for (const Case& c : cases) {
    const std::string what = std::string(PixelFormatName(c.pixel)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
    const VideoFormat format = Format(c.pixel, c.w, c.h);
    // Bgra: premultiplied, half transparent; drawn over a white slot, blending left on would show.
    Leased frame = c.pixel == PixelFormat::Bgra ? FromBytes(HalfTransparent(c.w, c.h), format)
                                                : FromPicture(BarsAndRamps(c.w, c.h), format);
    Both by_mode[2];
    for (int m = 0; m < 2; ++m) {
      const UploadMode mode = kModes[m];
      GpuInput compositor(*device_, mode), pipe(*device_, mode);
      DrawCB scratch;
      leave_state();
      compositor.Upload(frame.View(), *shaders_, scratch);
      GLint row_length = -1;
      glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
      EXPECT_EQ(row_length, 0) << what << " " << Name(mode);
      Slot slot = MakeSlot(c.w, c.h);
      slot.fbo.Bind();
      glClearColor(1, 1, 1, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      leave_state();
      pipe.UploadInto(frame.View(), *shaders_, scratch, slot.Target());
      EXPECT_FALSE(glIsEnabled(GL_BLEND)) << what << " " << Name(mode);
      by_mode[m] = {Sampled(compositor.Picture()), testing::ReadBack(slot.texture, GL_BGRA)};
      ExpectImage(by_mode[m].into, c.w, c.h, [&](int x, int y) { return Model(frame.View(), x, y); }, Everywhere, 3,
                  what + " " + Name(mode));
    }
    EXPECT_EQ(by_mode[0].upload, by_mode[1].upload) << what;
    EXPECT_EQ(by_mode[0].into, by_mode[1].into) << what;
    EXPECT_EQ(by_mode[0].upload, by_mode[0].into) << what;
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  Shaders::SetOpaque();
}

TEST_F(GpuInputTest, RebuildsOnlyOnSizeOrPixelFormatChanges) {
  GpuInput input(*device_, UploadMode::Update);
  DrawCB scratch;
  EXPECT_FALSE(input.HasPicture());
  EXPECT_FALSE(input.Picture());

  // A camera moving to 1080p, then only its rate and matrix change: the new matrix applies at once.
  const Bgr small = BarsAndRamps(1280, 720), large = BarsAndRamps(1920, 1080);
  Leased first = FromPicture(small, Format(PixelFormat::Nv12, 1280, 720));
  EXPECT_TRUE(input.Upload(first.View(), *shaders_, scratch));
  EXPECT_TRUE(input.HasPicture());
  Leased second = FromPicture(large, Format(PixelFormat::Nv12, 1920, 1080));
  EXPECT_TRUE(input.Upload(second.View(), *shaders_, scratch));
  VideoFormat bt601 = Format(PixelFormat::Nv12, 1920, 1080, ColorMatrix::Bt601);
  bt601.Fps = {60, 1};
  Leased third = FromPicture(large, bt601);
  EXPECT_FALSE(input.Upload(third.View(), *shaders_, scratch));
  EXPECT_EQ(input.Recreates(), 2);
  EXPECT_EQ(input.Uploads(), 3);
  EXPECT_EQ(input.Format(), bt601);
  const std::vector<uint8_t> shown = Sampled(input.Picture());
  ExpectImage(shown, 1920, 1080, [&](int x, int y) { return Model(third.View(), x, y); }, Everywhere, 2,
              "the third frame with BT.601");

  // Pixel format changes rebuild every time; a Bgra picture is the uploaded plane itself.
  Leased nv12 = FromPicture(small, Format(PixelFormat::Nv12, 1280, 720));
  Leased bgra = FromPicture(small, Format(PixelFormat::Bgra, 1280, 720));
  EXPECT_TRUE(input.Upload(bgra.View(), *shaders_, scratch));
  EXPECT_TRUE(input.HasPicture());
  const std::vector<uint8_t> plane = testing::ReadBack(input.Picture(), GL_RGBA);  // stored bytes, no swizzle
  ASSERT_EQ(plane.size(), static_cast<size_t>(1280 * 720 * 4));
  EXPECT_EQ(0, std::memcmp(plane.data(), bgra.View().Data, plane.size()));
  EXPECT_TRUE(input.Upload(nv12.View(), *shaders_, scratch));
  EXPECT_FALSE(input.Upload(nv12.View(), *shaders_, scratch));
  EXPECT_EQ(input.Recreates(), 4);
  EXPECT_EQ(input.Uploads(), 6);

  input.DisposeTextures();
  EXPECT_FALSE(input.HasPicture());
  EXPECT_FALSE(input.Picture());
  EXPECT_TRUE(input.Upload(nv12.View(), *shaders_, scratch));
  EXPECT_EQ(input.Recreates(), 5);
}

// A texture set that cannot be built throws and leaves nothing: the same frame tries (and fails)
// again instead of drawing from half a set, and the next good frame rebuilds and draws.
TEST_F(GpuInputTest, AFailedRebuildLeavesNoTexturesAndTheNextFrameRetries) {
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  struct Case { const char* what; VideoFormat format; };
  const Case cases[] = {
      {"wider than the texture limit", Format(PixelFormat::Nv12, max_size + 1, 16)},
      {"NV12 of one row: its luma plane exists, its chroma plane cannot", Format(PixelFormat::Nv12, 16, 1)},
      {"YUY2 of one column: no texel", Format(PixelFormat::Yuy2, 1, 4)},
  };
  const Bgr good_picture = BarsAndRamps(8, 4);
  Leased good = FromPicture(good_picture, Format(PixelFormat::Yuy2, 8, 4));
  for (UploadMode mode : kModes) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + " " + Name(mode);
      GpuInput input(*device_, mode);
      DrawCB scratch;
      ASSERT_TRUE(input.Upload(good.View(), *shaders_, scratch));
      Leased bad = Lease(c.format, [&](uint8_t* buffer) { std::memset(buffer, 128, static_cast<size_t>(c.format.BufferSize())); });
      for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(input.Upload(bad.View(), *shaders_, scratch), GpuError) << what << " attempt " << attempt;
        EXPECT_FALSE(input.HasPicture()) << what;
        EXPECT_FALSE(input.Picture()) << what;
      }
      if (c.format.Width <= max_size) {
        Slot slot = MakeSlot(c.format.Width, c.format.Height);
        EXPECT_THROW(input.UploadInto(bad.View(), *shaders_, scratch, slot.Target()), GpuError) << what;
      }
      EXPECT_EQ(input.Recreates(), c.format.Width <= max_size ? 4 : 3) << what;
      EXPECT_EQ(input.Uploads(), 1) << what;
      EXPECT_TRUE(input.Upload(good.View(), *shaders_, scratch)) << what;
      EXPECT_TRUE(input.HasPicture()) << what;
      ExpectImage(Sampled(input.Picture()), 8, 4, [&](int x, int y) { return good_picture.At(x, y); }, Everywhere, 3,
                  what + ": the good frame after the failure");
      DrainGlErrors();
    }
  }
}

TEST_F(GpuInputTest, RefusesEmptyFramesWrongTargetsAndForeignThreads) {
  GpuInput input(*device_, UploadMode::Update);
  DrawCB scratch;
  Leased frame = FromPicture(BarsAndRamps(8, 4), Format(PixelFormat::Nv12, 8, 4));
  EXPECT_THROW(input.Upload(FrameView{}, *shaders_, scratch), std::invalid_argument);

  Slot wrong_size = MakeSlot(8, 2);
  Slot right = MakeSlot(8, 4);
  UploadTarget no_fbo = right.Target();
  no_fbo.Framebuffer = nullptr;
  for (const UploadTarget& target : {wrong_size.Target(), no_fbo}) {
    EXPECT_THROW(input.UploadInto(frame.View(), *shaders_, scratch, target), std::invalid_argument);
  }
  EXPECT_EQ(input.Recreates(), 0);

  // A thread without a context, and a slot framebuffer made by another thread's context.
  std::exception_ptr failure;
  std::thread([&] {
    try {
      input.Upload(frame.View(), *shaders_, scratch);
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  EXPECT_THROW(std::rethrow_exception(failure), GpuError);
  testing::OnNewContext(*device_, [&] {
    GpuInput other(*device_, UploadMode::Update);
    EXPECT_THROW(other.UploadInto(frame.View(), *shaders_, scratch, right.Target()), GpuError);
    DrainGlErrors();
  });
  EXPECT_TRUE(input.UploadInto(frame.View(), *shaders_, scratch, right.Target()));
}

}  // namespace
}  // namespace brenic::engine::render
