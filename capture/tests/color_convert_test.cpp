/*
 * Tests ColorConvert::FromBgr, which converts packed BGR into BGRA, NV12, YUY2 and UYVY. It checks
 * the 16.16 coefficient tables against the BT.709 and BT.601 formulas, a few colours with known
 * results, and round trips through a floating-point inverse. It also checks which pixels supply
 * chroma, padded sources of 3, 4 or 6 bytes per pixel, and that odd sizes write exactly the bytes
 * of each layout. Picture holds the BGR source and calls FromBgr; Fmt builds the target
 * VideoFormat.
 */
#include "capture/color_convert.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "capture/tests/frame_reader.h"

namespace brenic::engine::capture {
namespace {

using Coef = ColorConvert::Coef;

// Fps is fixed at 30/1; only the size, pixel format, matrix and range vary.
VideoFormat Fmt(int w, int h, PixelFormat pixel, ColorMatrix matrix = ColorMatrix::Bt709, bool full = false) {
  VideoFormat f;
  f.Width = w;
  f.Height = h;
  f.Pixel = pixel;
  f.Fps = {30, 1};
  f.Matrix = matrix;
  f.FullRange = full;
  return f;
}

// A packed BGR picture (step 3) set pixel by pixel from (r, g, b).
struct Picture {
  int w, h;
  std::vector<uint8_t> bgr;
  Picture(int width, int height) : w(width), h(height), bgr(size_t(width) * height * 3, 0) {}
  void Set(int x, int y, int r, int g, int b) {
    uint8_t* p = &bgr[(size_t(y) * w + x) * 3];
    // Bytes are stored as B, G, R even though Set takes them as r, g, b.
    p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r);
  }
  void Random(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : bgr) b = uint8_t(rng());
  }
  // The output is pre-filled with fill so callers can tell which bytes FromBgr wrote. The source
  // stride is w*3 with step 3, so it has no padding.
  std::vector<uint8_t> Convert(const VideoFormat& f, uint8_t fill = 0) const {
    std::vector<uint8_t> out(size_t(f.BufferSize()), fill);
    ColorConvert::FromBgr(bgr.data(), int64_t{w} * 3, 3, out.data(), f);
    return out;
  }
};

TEST(ColorConvertTest, CoefficientTablesFollowTheFormulas) {
  struct Case {
    ColorMatrix matrix;
    double kr, kb;
  };
  for (const Case c : {Case{ColorMatrix::Bt709, 0.2126, 0.0722}, Case{ColorMatrix::Bt601, 0.299, 0.114}}) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "matrix " << int(c.matrix) << " full " << full);
      const double kg = 1 - c.kr - c.kb;
      // Limited range squeezes luma into 219 of 255 steps and chroma into 224; full range uses all
      // 255.
      const double ys = full ? 1.0 : 219.0 / 255, cs = full ? 1.0 : 224.0 / 255;
      // Rounds a real coefficient to 16.16 fixed point; BT.601 full-range kr, 0.299*65536 =
      // 19595.26, becomes 19595.
      auto q = [](double v) { return int32_t(std::nearbyint(v * 65536)); };
      const Coef k = Coef::For(c.matrix, full);
      EXPECT_EQ(k.YR, q(c.kr * ys));
      EXPECT_EQ(k.YG, q(kg * ys));
      EXPECT_EQ(k.YB, q(c.kb * ys));
      // Cb = (B - Y) / (2(1 - kb)), so red's share is -kr over that divisor and blue's comes to
      // exactly 0.5.
      EXPECT_EQ(k.UR, q(-c.kr / (2 * (1 - c.kb)) * cs));
      EXPECT_EQ(k.UG, q(-kg / (2 * (1 - c.kb)) * cs));
      EXPECT_EQ(k.UB, q(0.5 * cs));
      EXPECT_EQ(k.VR, q(0.5 * cs));
      EXPECT_EQ(k.VG, q(-kg / (2 * (1 - c.kr)) * cs));
      EXPECT_EQ(k.VB, q(-c.kb / (2 * (1 - c.kr)) * cs));
      // LumaOffset is added to Y only: 16 in limited range, 0 in full range.
      EXPECT_EQ(k.LumaOffset, full ? 0 : 16);
    }
  }
}

TEST(ColorConvertTest, KnownColours) {
  struct Case {
    ColorMatrix matrix;
    bool full;
    int r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {ColorMatrix::Bt709, false, 255, 255, 255, 235, 127, 128},  // blue-difference sum is -1
      {ColorMatrix::Bt709, false, 0, 0, 0, 16, 128, 128},
      {ColorMatrix::Bt601, true, 255, 255, 255, 255, 128, 128},
      {ColorMatrix::Bt709, false, 191, 0, 0, 50, 108, 211},  // floor shift: a division gives 109
      {ColorMatrix::Bt601, false, 0, 0, 255, 40, 239, 109},
      {ColorMatrix::Bt709, true, 0, 255, 0, 182, 29, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
    const Coef k = Coef::For(c.matrix, c.full);
    EXPECT_EQ(k.Y(c.r, c.g, c.b), c.y);
    EXPECT_EQ(k.U(c.r, c.g, c.b), c.u);
    EXPECT_EQ(k.V(c.r, c.g, c.b), c.v);
  }
  // B8 clamps an int into 0..255.
  EXPECT_EQ(ColorConvert::B8(-5), 0);
  EXPECT_EQ(ColorConvert::B8(300), 255);
  EXPECT_EQ(ColorConvert::B8(77), 77);
}

// BGR -> each format -> back through the textbook inverse in floating point. Every 2 x 2 block is
// one colour, so subsampling loses nothing and only the fixed-point rounding remains.
TEST(ColorConvertTest, RoundTripThroughEveryFormatMatrixAndRange) {
  // A 16x16 picture gives 64 blocks of 2x2, each painted one random colour.
  constexpr int kW = 16, kH = 16;
  Picture p(kW, kH);
  std::mt19937 rng(11);
  for (int by = 0; by < kH; by += 2)
    for (int bx = 0; bx < kW; bx += 2) {
      const int r = int(rng() % 256), g = int(rng() % 256), b = int(rng() % 256);
      // i%2 and i/2 walk the four pixels of the block.
      for (int i = 0; i < 4; ++i) p.Set(bx + i % 2, by + i / 2, r, g, b);
    }
  // The first block is forced to black and the second to white, so both ends of each range get
  // checked.
  p.Set(0, 0, 0, 0, 0), p.Set(1, 0, 0, 0, 0), p.Set(0, 1, 0, 0, 0), p.Set(1, 1, 0, 0, 0);
  p.Set(2, 0, 255, 255, 255), p.Set(3, 0, 255, 255, 255), p.Set(2, 1, 255, 255, 255), p.Set(3, 1, 255, 255, 255);
  for (ColorMatrix matrix : {ColorMatrix::Bt709, ColorMatrix::Bt601}) {
    const double kr = matrix == ColorMatrix::Bt709 ? 0.2126 : 0.299;
    const double kb = matrix == ColorMatrix::Bt709 ? 0.0722 : 0.114;
    for (bool full : {false, true}) {
      for (PixelFormat pixel : {PixelFormat::Bgra, PixelFormat::Nv12, PixelFormat::Yuy2, PixelFormat::Uyvy}) {
        SCOPED_TRACE(::testing::Message() << "matrix " << int(matrix) << " full " << full << " pixel " << int(pixel));
        const VideoFormat f = Fmt(kW, kH, pixel, matrix, full);
        const auto out = p.Convert(f);
        double worst = 0;
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) {
            const auto s = testing_frames::At(out, f, x, y);
            double rgb[3];
            if (pixel == PixelFormat::Bgra) {
              // For BGRA, At returns B, G, R as a, b, c, so c is red and a is blue.
              rgb[0] = s.c, rgb[1] = s.b, rgb[2] = s.a;
            } else {
              // Undoes the range: limited luma maps 16..235 to 0..1, and chroma has 128 removed
              // and is divided by 224 or 255.
              const double luma = full ? s.a / 255.0 : (s.a - 16) / 219.0;
              const double cb = (s.b - 128) / (full ? 255.0 : 224.0), cr = (s.c - 128) / (full ? 255.0 : 224.0);
              // Inverts the forward matrix: R = Y + 2(1-kr)Cr and B = Y + 2(1-kb)Cb. G is then
              // solved from Y = kr R + kg G + kb B.
              const double r = luma + 2 * (1 - kr) * cr, b = luma + 2 * (1 - kb) * cb;
              rgb[0] = 255 * r, rgb[2] = 255 * b, rgb[1] = 255 * (luma - kr * r - kb * b) / (1 - kr - kb);
            }
            const uint8_t* src = &p.bgr[size_t((y * kW + x) * 3)];
            // src[2 - c] turns the stored B, G, R into the R, G, B order used by rgb.
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(rgb[c] - src[2 - c]));
          }
        EXPECT_LE(worst, 3.0);  // a floor of each 16.16 product costs up to one step per sample
      }
    }
  }
}

TEST(ColorConvertTest, Nv12TakesChromaFromEachBlocksTopLeftPixel) {
  Picture p(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) p.Set(x, y, 0, 0, 191);
  p.Set(0, 0, 191, 0, 0);  // block 0: red top-left, blue elsewhere; block 1 all blue
  // For a 4x2 frame, NV12 is 8 luma bytes followed by one chroma row of U, V pairs, one pair per
  // 2x2 block. Bytes 8-9 belong to block 0 and bytes 10-11 to block 1.
  const auto out = p.Convert(Fmt(4, 2, PixelFormat::Nv12));
  const Coef k = Coef::For(ColorMatrix::Bt709, false);
  EXPECT_EQ(out[0], k.Y(191, 0, 0));
  EXPECT_EQ(out[1], k.Y(0, 0, 191));
  // 108 and 211 are the KnownColours result for red 191 under limited-range BT.709.
  EXPECT_EQ(out[8], 108);  // red's chroma, not an average
  EXPECT_EQ(out[9], 211);
  EXPECT_EQ(out[10], k.U(0, 0, 191));
  EXPECT_EQ(out[11], k.V(0, 0, 191));
}

TEST(ColorConvertTest, PackedFormatsOrderBytesAndAverageEachPairsColour) {
  // Pairs with odd component sums: (191,0,0)+(0,0,191) and (0,255,1)+(255,0,0) average with >> 1.
  Picture p(4, 1);
  p.Set(0, 0, 191, 0, 0);
  p.Set(1, 0, 0, 0, 191);
  p.Set(2, 0, 0, 255, 1);
  p.Set(3, 0, 255, 0, 0);
  const Coef k = Coef::For(ColorMatrix::Bt601, true);
  // Each pair's chroma comes from the componentwise average shifted right by one. (191+0)>>1 = 95,
  // and the second pair gives (0+255)>>1 = 127, (255+0)>>1 = 127 and (1+0)>>1 = 0. Each Y comes
  // from its own pixel.
  const uint8_t expect_yuy2[] = {k.Y(191, 0, 0), k.U(95, 0, 95),   k.Y(0, 0, 191), k.V(95, 0, 95),
                                 k.Y(0, 255, 1), k.U(127, 127, 0), k.Y(255, 0, 0), k.V(127, 127, 0)};
  const auto yuy2 = p.Convert(Fmt(4, 1, PixelFormat::Yuy2, ColorMatrix::Bt601, true));
  const auto uyvy = p.Convert(Fmt(4, 1, PixelFormat::Uyvy, ColorMatrix::Bt601, true));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(yuy2[i], expect_yuy2[i]);
    EXPECT_EQ(uyvy[i ^ 1], expect_yuy2[i]);  // UYVY swaps each byte pair
  }
}

TEST(ColorConvertTest, BgraFromAnySourceStepWithPaddedStride) {
  // 3x2 sources of 3, 4 and 6 bytes per pixel, rows padded by 8 bytes that must not be read as
  // pixels; the bytes after B, G, R are not colour either.
  for (int step : {3, 4, 6}) {
    SCOPED_TRACE(step);
    // Each row ends with 8 filler bytes past its last pixel.
    const int stride = 3 * step + 8;
    std::vector<uint8_t> src(size_t(stride) * 2, 0xEE);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        uint8_t* s = &src[size_t(y * stride + x * step)];
        // Every pixel gets distinct B, G, R values, so a pixel or channel read from the wrong
        // place shows up.
        s[0] = uint8_t(10 * y + x), s[1] = uint8_t(100 + x), s[2] = uint8_t(200 + y);
      }
    const VideoFormat f = Fmt(3, 2, PixelFormat::Bgra);
    std::vector<uint8_t> out(size_t(f.BufferSize()), 0);
    ColorConvert::FromBgr(src.data(), stride, step, out.data(), f);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        const uint8_t* d = &out[size_t((y * 3 + x) * 4)];
        EXPECT_EQ(d[0], 10 * y + x);
        EXPECT_EQ(d[1], 100 + x);
        EXPECT_EQ(d[2], 200 + y);
        // Alpha is always written as 255, whatever byte follows R in the source.
        EXPECT_EQ(d[3], 255);
      }
  }
}

TEST(ColorConvertTest, UnknownPixelFormatWritesNothing) {
  Picture p(6, 4);
  p.Random(3);
  // 9 is cast into PixelFormat as a value the converter does not handle; every byte must keep the
  // 0x5A fill.
  const auto out = p.Convert(Fmt(6, 4, static_cast<PixelFormat>(9)), 0x5A);
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
}

// Every size, odd ones included, into buffers of exactly BufferSize bytes (ASan sees any
// overrun). A byte counts as written when two runs over different fills agree on it.
TEST(ColorConvertTest, OddSizesStayInsideThePackedLayout) {
  const struct {
    int w, h;
  } sizes[] = {{1, 1}, {3, 3}, {5, 2}, {2, 5}, {4, 2}, {1281, 721}};
  for (const auto s : sizes) {
    Picture p(s.w, s.h);
    // A seed per size so each size gets a different random picture.
    p.Random(uint32_t(s.w * 7919 + s.h));
    for (PixelFormat pixel : {PixelFormat::Bgra, PixelFormat::Nv12, PixelFormat::Yuy2, PixelFormat::Uyvy}) {
      SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " pixel " << int(pixel));
      const VideoFormat f = Fmt(s.w, s.h, pixel);
      // A byte FromBgr writes is the same in both runs; an untouched byte keeps 0x00 in one run
      // and 0xFF in the other.
      const auto a = p.Convert(f, 0x00), b = p.Convert(f, 0xFF);
      const int64_t luma = int64_t{s.w} * s.h;
      const int64_t used =
          pixel == PixelFormat::Nv12 ? luma + int64_t{s.w} * (s.h / 2) : int64_t(a.size());
      int64_t mismatched_written = 0, mismatched_untouched = 0;
      for (int64_t i = 0; i < int64_t(a.size()); ++i) {
        // NV12: the last byte of a chroma row of odd width and anything past the chroma plane.
        bool untouched = i >= used;
        if (pixel == PixelFormat::Nv12 && i >= luma && i < used && s.w % 2 == 1)
          untouched = (i - luma) % s.w == s.w - 1;
        // A written byte that differs between runs counts as unwritten, and an untouched byte that
        // matches counts as written outside the layout.
        if (untouched != (a[i] != b[i])) (untouched ? mismatched_untouched : mismatched_written)++;
      }
      EXPECT_EQ(mismatched_written, 0) << "bytes left unwritten";
      EXPECT_EQ(mismatched_untouched, 0) << "bytes written outside the layout";
      if ((pixel == PixelFormat::Yuy2 || pixel == PixelFormat::Uyvy) && s.w % 2 == 1) {
        // The lone last pixel of the last row: luma and blue difference from its own colour.
        const int64_t x = s.w - 1, y = s.h - 1;
        const uint8_t* px = &p.bgr[size_t((y * s.w + x) * 3)];
        const Coef k = Coef::For(f.Matrix, f.FullRange);
        // Packed formats take two bytes per pixel. With odd w, the last pixel has an even index
        // and begins a group of four on its own.
        const uint8_t* d = &a[size_t((y * s.w + x) * 2)];
        // YUY2 puts Y first and U second in a group; UYVY swaps the two.
        const int yi = pixel == PixelFormat::Yuy2 ? 0 : 1;
        EXPECT_EQ(d[yi], k.Y(px[2], px[1], px[0]));
        EXPECT_EQ(d[1 - yi], k.U(px[2], px[1], px[0]));
      }
    }
  }
}

}  // namespace
}  // namespace brenic::engine::capture
