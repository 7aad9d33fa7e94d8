/*
 * Checks the synthetic picture generator one frame at a time, at chosen counter and marker values.
 * It covers colour bars rotated by a variant, solid and black fills in each pixel format, a marker
 * that enters, crosses and wraps, a flash square once per second of frames, a noise band only in
 * Nv12, and a 24-bit frame code. Produce gives each frame a buffer of exactly BufferSize bytes.
 * Expected turns an RGB colour into the samples the format should hold, using ColorConvert's
 * coefficients. Every pixel read is therefore compared with the format's own conversion. The last
 * test runs odd and tiny sizes through both wires.
 */
#include "capture/synthetic_picture.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture/color_convert.h"
#include "capture/tests/frame_reader.h"
#include "capture/tests/test_pictures.h"

namespace brenic::engine::capture {
namespace {

using testing_frames::At;
using testing_frames::FirstWhiteColumn;
using testing_frames::Luma;
using testing_frames::Samples;

using testing_pictures::kBars;

// Options not set here keep their defaults, including a 30 fps rate.
SyntheticOptions Opts(int w, int h, PixelFormat pixel, SyntheticContent content, int variant = 0) {
  SyntheticOptions o;
  o.Width = w;
  o.Height = h;
  o.Pixel = pixel;
  o.Content = content;
  o.Variant = variant;
  return o;
}

// Frames live in buffers of exactly BufferSize bytes, so ASan sees any overrun.
std::vector<uint8_t> Produce(SyntheticPicture& p, uint32_t counter, uint32_t marker) {
  // The vector is sized once, before Produce, so a write past the end is an overrun and not a
  // resize.
  std::vector<uint8_t> frame(size_t(p.Format().BufferSize()));
  p.Produce(frame, counter, marker);
  return frame;
}

// What a pixel of colour (r, g, b) reads as in the format (YUV, or B, G, R for Bgra).
Samples Expected(const VideoFormat& f, int r, int g, int b) {
  // Bgra frames are compared in memory order: blue, green, red.
  if (f.Pixel == PixelFormat::Bgra) return {b, g, r};
  // The coefficients follow the format's matrix and range, so one expectation serves every format.
  const auto k = ColorConvert::Coef::For(f.Matrix, f.FullRange);
  return {k.Y(r, g, b), k.U(r, g, b), k.V(r, g, b)};
}

TEST(SyntheticPictureTest, ContentInEveryPixelFormat) {
  constexpr int kW = 320, kH = 180;
  for (PixelFormat pixel : kPixelFormats) {
    // A negative variant checks that the bar rotation wraps backwards.
    for (int variant : {0, 3, -4}) {
      SCOPED_TRACE(::testing::Message() << "pixel " << int(pixel) << " variant " << variant);
      SyntheticPicture p(Opts(kW, kH, pixel, SyntheticContent::Bars, variant));
      const auto f = Produce(p, 1, 8);
      for (int bar = 0; bar < 7; ++bar) {
        // The double modulo keeps the index in 0..6 for negative variants: bar 0, variant -4 gives
        // -4 % 7 = -4, then (-4 + 7) % 7 = 3.
        const int* c = kBars[((bar + variant) % 7 + 7) % 7];
        // Samples each bar at its centre column: bar 0 at 320 wide is 1 * 320 / 14 = 22. Row kH /
        // 4 lies above the marker's rows.
        EXPECT_EQ(At(f, p.Format(), (2 * bar + 1) * kW / 14, kH / 4), Expected(p.Format(), c[0], c[1], c[2]))
            << "bar " << bar;
      }
      // In the bottom row, the left corner reads as black and the right corner as white.
      EXPECT_EQ(At(f, p.Format(), 0, kH - 1).a, Expected(p.Format(), 0, 0, 0).a);
      EXPECT_EQ(At(f, p.Format(), kW - 1, kH - 1).a, Expected(p.Format(), 255, 255, 255).a);
    }
    SyntheticOptions solid = Opts(kW, kH, pixel, SyntheticContent::Solid);
    solid.Color = {10, 200, 60};
    SyntheticPicture s(solid);
    EXPECT_EQ(At(Produce(s, 1, 8), s.Format(), kW / 2, kH / 2), Expected(s.Format(), 10, 200, 60));
    // Counter 30 is a flash frame at the default 30 fps, yet a Solid picture has no white in its
    // bottom row.
    EXPECT_EQ(FirstWhiteColumn(Produce(s, 30, 8), s.Format(), kH - 1), -1) << "solid has no flash";
    SyntheticPicture black(Opts(kW, kH, pixel, SyntheticContent::Black));
    EXPECT_EQ(At(Produce(black, 1, 8), black.Format(), kW / 2, kH / 2), Expected(black.Format(), 0, 0, 0));
  }
}

TEST(SyntheticPictureTest, MarkerCrossesAndClipsAtBothEdges) {
  // 320 wide: marker 16 x 30 at row 90; its path is 336 pixels long.
  for (PixelFormat pixel : kPixelFormats) {
    SCOPED_TRACE(::testing::Message() << "pixel " << int(pixel));
    SyntheticPicture p(Opts(320, 180, pixel, SyntheticContent::Bars));
    const VideoFormat& f = p.Format();
    // At 320 wide, the marker's left edge is (marker - 16) rounded down to an even column, modulo
    // the 336-pixel path. For example, 100 gives column 84, and it covers 84..99.
    const struct {
      uint32_t marker;
      int first, last;  // visible white columns of row 90, -1: none
    } cases[] = {
        {8, 0, 7},                    // entering: column -8, clipped at the left
        {15, 0, 13},                  // -1 rounds down to -2 (floor, not toward zero)
        {100, 84, 99},                // inside
        {320 + 16 - 8, 312, 319},     // leaving: clipped at the right
        {336, -1, -1},                // wrapped to column -16: hidden
        {336 * 5 + 100, 84, 99},      // the path repeats
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.marker);
      const auto frame = Produce(p, 1, c.marker);
      EXPECT_EQ(FirstWhiteColumn(frame, f, 90), c.first);
      if (c.last >= 0) {
        // The last listed column is still marker-white.
        EXPECT_EQ(Luma(frame, f, c.last, 90), Luma(frame, f, c.first, 90));
        if (c.last + 1 < f.Width) {
          // The column after it is not, so the visible width is exactly as listed.
          EXPECT_NE(Luma(frame, f, c.last + 1, 90), Luma(frame, f, c.first, 90));
        }
        // The marker is 30 rows tall: row 119 is white and row 120 is not.
        EXPECT_EQ(Luma(frame, f, c.first, 90 + 29), Luma(frame, f, c.first, 90));
        EXPECT_NE(Luma(frame, f, c.first, 90 + 30), Luma(frame, f, c.first, 90));
      }
    }
  }
}

TEST(SyntheticPictureTest, FlashOncePerSecondOfFrames) {
  const struct {
    Rational fps;
    uint32_t period;
  } rates[] = {{{30, 1}, 30}, {{30000, 1001}, 30}, {{60000, 1001}, 60}, {{25, 2}, 12},
               {{24000, 1001}, 24}, {{1, 2}, 0}, {{0, 1}, 0}};
  // The period is the rate rounded to whole frames per second: 30000/1001 gives 30, and 25/2
  // (12.5) gives 12. Rates below one frame per second give 0.
  for (const auto& r : rates) EXPECT_EQ(SyntheticPicture::FlashPeriod(r.fps), r.period) << r.fps.ToString();

  for (Rational fps : {Rational{30, 1}, Rational{30000, 1001}, Rational{60000, 1001}}) {
    SyntheticOptions o = Opts(320, 180, PixelFormat::Nv12, SyntheticContent::Bars);
    o.Fps = fps;
    SyntheticPicture p(o);
    const uint32_t r = SyntheticPicture::FlashPeriod(fps);
    // The counters check each side of a flash, a second flash, and a large multiple that still
    // fits in 32 bits.
    for (uint32_t counter : {r - 1, r, r + 1, 2 * r, 0x1000000 * r}) {
      const auto frame = Produce(p, counter, 8);
      const bool flash = counter % r == 0;
      // 235 is the limited-range luma of white. The flash square reaches column 63 of the bottom
      // row and row 116 at column 32, but never column 64.
      EXPECT_EQ(Luma(frame, p.Format(), 63, 179) == 235, flash) << fps.ToString() << " frame " << counter;
      EXPECT_EQ(Luma(frame, p.Format(), 32, 116) == 235, flash);
      EXPECT_NE(Luma(frame, p.Format(), 64, 179), 235);
    }
  }
}

TEST(SyntheticPictureTest, NoiseBandOnlyInItsRowsAndOnlyForNv12) {
  constexpr int kW = 100, kH = 61;  // odd sizes: band rows 30, start (counter x 61) mod 31
  for (PixelFormat pixel : kPixelFormats) {
    SCOPED_TRACE(::testing::Message() << "pixel " << int(pixel));
    SyntheticPicture bars(Opts(kW, kH, pixel, SyntheticContent::Bars));
    SyntheticPicture noise(Opts(kW, kH, pixel, SyntheticContent::Noise));
    for (uint32_t counter : {1u, 2u, 7u}) {
      const auto a = Produce(bars, counter, 8), b = Produce(noise, counter, 8);
      // Other formats must come out byte for byte the same as Bars.
      if (pixel != PixelFormat::Nv12) {
        EXPECT_EQ(a, b);
        continue;
      }
      // The band is 30 luma rows starting at row counter * 61 % 31. Its byte count, kW * 30 =
      // 3000, is rounded down to a multiple of 8. Counter 2 gives row 29, so bytes 2900 to 5900.
      const size_t first = size_t(counter * 61 % 31) * kW, end = first + size_t(kW) * 30 / 8 * 8;
      size_t changed_inside = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        if (i >= first && i < end) {
          changed_inside += a[i] != b[i];
        } else {
          ASSERT_EQ(a[i], b[i]) << "byte " << i << " outside the band";
        }
      }
      // More than 90% of band bytes must differ from the bars underneath.
      EXPECT_GT(changed_inside, (end - first) * 9 / 10);
      // The noise depends on the counter.
      EXPECT_NE(Produce(noise, counter + 1, 8), b) << "the noise moves";
    }
  }
}

TEST(SyntheticPictureTest, FrameCodeCarriesTheLow24Bits) {
  for (PixelFormat pixel : kPixelFormats) {
    SyntheticPicture p(Opts(320, 180, pixel, SyntheticContent::Solid));
    // Counters above 24 bits read back masked, e.g. 0x1234567 gives 0x234567 and 0xFFFFFFFF gives
    // 0xFFFFFF.
    for (uint32_t counter : {1u, 0x800001u, 0x1234567u, 0xFFFFFFFFu})
      EXPECT_EQ(testing_frames::ReadCode(Produce(p, counter, 8), p.Format()), counter & 0xFFFFFF);
  }
}

// The whole produce path at odd sizes into exact buffers (ASan): marker at both edges, flash
// square, frame code and noise band, both wires.
TEST(SyntheticPictureTest, OddSizesStayInsideTheFrame) {
  const struct {
    int w, h;
  } sizes[] = {{1281, 721}, {33, 17}, {3, 3}, {1, 1}};
  for (const auto s : sizes) {
    for (PixelFormat pixel : kPixelFormats) {
      for (SyntheticWire wire : {SyntheticWire::Raw, SyntheticWire::Mjpeg}) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " pixel " << int(pixel) << " wire " << int(wire));
        SyntheticOptions o = Opts(s.w, s.h, pixel, SyntheticContent::Noise);
        o.Wire = wire;
        SyntheticPicture p(o);
        // The marker's width at this size places the last two marker values at the right edge; 7
        // and 8 put it at the left edge.
        const uint32_t w = uint32_t(SyntheticPicture::Marker(p.Format(), 0).Width);
        for (uint32_t marker : {7u, 8u, uint32_t(s.w) + w - 7, uint32_t(s.w) + w - 1}) {
          const auto frame = Produce(p, 30, marker);
          ASSERT_EQ(frame.size(), size_t(p.Format().BufferSize()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace brenic::engine::capture
