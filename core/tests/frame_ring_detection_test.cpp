// Black and frozen detection: the sparse samples FrameRing takes from each finished frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/frame_ring.h"

namespace brenic::engine {
namespace {

// A flat frame: luma everywhere, chroma 128, Bgra blue and red at 255 (only green is sampled).
std::vector<uint8_t> FlatFrame(const VideoFormat& f, uint8_t luma) {
  std::vector<uint8_t> frame(f.BufferSize());
  const size_t pixels = static_cast<size_t>(f.Width) * f.Height;
  switch (f.Pixel) {
    case PixelFormat::Nv12:
      std::memset(frame.data(), luma, pixels);
      std::memset(frame.data() + pixels, 128, frame.size() - pixels);
      break;
    case PixelFormat::Yuy2:
    case PixelFormat::Uyvy: {
      const size_t luma_at = f.Pixel == PixelFormat::Yuy2 ? 0 : 1;
      for (size_t i = 0; i < pixels; ++i) {
        frame[2 * i + luma_at] = luma;
        frame[2 * i + 1 - luma_at] = 128;
      }
      break;
    }
    case PixelFormat::Bgra:
      for (size_t i = 0; i < pixels; ++i) {
        frame[4 * i] = 255;
        frame[4 * i + 1] = luma;
        frame[4 * i + 2] = 255;
        frame[4 * i + 3] = 255;
      }
      break;
  }
  return frame;
}

// The byte that carries the luma (Bgra: green) of pixel (x, y).
size_t LumaByte(const VideoFormat& f, int x, int y) {
  const size_t i = static_cast<size_t>(y) * f.Width + x;
  switch (f.Pixel) {
    case PixelFormat::Nv12: return i;
    case PixelFormat::Yuy2: return 2 * i;
    case PixelFormat::Uyvy: return 2 * i + 1;
    case PixelFormat::Bgra: break;
  }
  return 4 * i + 1;
}

TEST(FrameRingDetectionTest, BlackThresholdsPerFormatAndRange) {
  struct Case {
    bool full_range;
    uint8_t luma;
    int sample_value;  // one grid sample (k = 5, j = 7) set to this, or -1
    bool black_yuv, black_bgra;
  };
  const Case cases[] = {
      {false, 16, -1, true, true},   // limited black; Bgra green 16 <= 24
      {false, 16, 36, true, false},  // 36 is the limited threshold itself
      {false, 16, 37, false, false},
      {false, 36, -1, true, false},
      {true, 24, -1, true, true},
      {true, 30, -1, false, false},  // full range: 30 > 24
      {true, 0, 25, false, false},
  };
  for (PixelFormat pixel : kPixelFormats) {
    for (const Case& c : cases) {
      const VideoFormat f{40, 36, pixel, {30, 1}, ColorMatrix::Bt709, c.full_range};
      SCOPED_TRACE(f.ToString() + (c.full_range ? " full" : " limited") + " luma " +
                   std::to_string(c.luma) + " sample " + std::to_string(c.sample_value));
      std::vector<uint8_t> frame = FlatFrame(f, c.luma);
      if (c.sample_value >= 0) {
        const int y = f.Height * (2 * 5 + 1) / 32, x = f.Width * (2 * 7 + 1) / 32;
        frame[LumaByte(f, x, y)] = static_cast<uint8_t>(c.sample_value);
      }
      EXPECT_EQ(FrameRing::IsBlack(frame.data(), f), pixel == PixelFormat::Bgra ? c.black_bgra : c.black_yuv);
    }
  }
}

TEST(FrameRingDetectionTest, OnlyGridSamplesDecide) {
  for (PixelFormat pixel : kPixelFormats) {
    const VideoFormat f{64, 32, pixel};
    SCOPED_TRACE(f.ToString());
    std::vector<uint8_t> frame = FlatFrame(f, 16);
    frame[LumaByte(f, 0, 0)] = 255;  // off the grid (first sample is at x 2, y 1)
    frame[LumaByte(f, 3, 1)] = 255;
    EXPECT_TRUE(FrameRing::IsBlack(frame.data(), f));
    frame[LumaByte(f, 2, 1)] = 255;
    EXPECT_FALSE(FrameRing::IsBlack(frame.data(), f));
  }
}

TEST(FrameRingDetectionTest, TooSmallOrMissingFramesAreNeverBlackAndHashZero) {
  for (PixelFormat pixel : kPixelFormats) {
    const VideoFormat narrow{15, 16, pixel}, low{16, 15, pixel};
    SCOPED_TRACE(narrow.ToString());
    const std::vector<uint8_t> a = FlatFrame(narrow, 0), b = FlatFrame(low, 0);
    EXPECT_FALSE(FrameRing::IsBlack(a.data(), narrow));
    EXPECT_FALSE(FrameRing::IsBlack(b.data(), low));
    EXPECT_FALSE(FrameRing::IsBlack(nullptr, VideoFormat{64, 64, pixel}));
    EXPECT_EQ(FrameRing::SampleHash(b.data(), low), 0u);
    const VideoFormat thin{7, 16, pixel};
    const std::vector<uint8_t> c = FlatFrame(thin, 9);
    EXPECT_EQ(FrameRing::SampleHash(c.data(), thin), 0u);
    EXPECT_EQ(FrameRing::SampleHash(nullptr, VideoFormat{64, 64, pixel}), 0u);
  }
}

TEST(FrameRingDetectionTest, HashSeesSampledRowsOnly) {
  // 13-pixel rows are not a multiple of 8 bytes in any format: word reads are unaligned.
  for (PixelFormat pixel : kPixelFormats) {
    const VideoFormat f{13, 32, pixel};
    SCOPED_TRACE(f.ToString());
    std::vector<uint8_t> frame = FlatFrame(f, 50);
    const uint64_t base = FrameRing::SampleHash(frame.data(), f);
    EXPECT_NE(base, 0u);
    const int64_t stride = f.Stride();
    const int64_t words_end = stride / 8 * 8;
    // Sampled rows: 8, and (31 * r) / 15 = 0, 2, 4, ..., 28, 31. Row 1 is not; nor is the tail
    // of a row past its last whole word, nor the NV12 chroma plane.
    frame[1 * stride] ^= 1;
    frame[8 * stride + words_end] ^= 1;
    if (pixel == PixelFormat::Nv12) frame[f.Width * f.Height] ^= 1;
    EXPECT_EQ(FrameRing::SampleHash(frame.data(), f), base);
    for (int64_t row : {0, 8, 14, 31}) {
      std::vector<uint8_t> changed = FlatFrame(f, 50);
      changed[row * stride + words_end - 1] ^= 1;
      EXPECT_NE(FrameRing::SampleHash(changed.data(), f), base) << "row " << row;
    }
  }
}

TEST(FrameRingDetectionTest, LatestIsBlackFollowsTheNewestFrameEvenWhileLeased) {
  const VideoFormat f{32, 32, PixelFormat::Nv12};
  FrameRing ring(3, nullptr);
  EXPECT_FALSE(ring.LatestIsBlack());
  auto write = [&](uint8_t luma) {
    const std::vector<uint8_t> frame = FlatFrame(f, luma);
    std::memcpy(ring.BeginWrite(f), frame.data(), frame.size());
    ring.EndWrite(1, -1);
  };
  write(16);
  EXPECT_TRUE(ring.LatestIsBlack());
  write(200);
  EXPECT_FALSE(ring.LatestIsBlack());
  write(16);
  FrameView view;
  ASSERT_TRUE(ring.TryAcquireLatest(0, view));
  EXPECT_TRUE(ring.LatestIsBlack());
  EXPECT_EQ(ring.Stats()->Black, 2);
  ring.Release(view);
}

}  // namespace
}  // namespace brenic::engine
