/*
 * Pins VideoFormat's byte arithmetic for each pixel layout, the limits CheckSize enforces, the
 * ToString form, and equality that compares every field as stored.
 */
#include "core/video_format.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brenic::engine {
namespace {

// Sizes follow bytes per pixel. Nv12 is w·h·3/2 with a stride of w (1920x1080 gives 3,110,400).
// Yuy2 and Uyvy take 2 bytes per pixel (1280·720·2 = 1,843,200), and Bgra takes 4. Results are
// 64-bit.
TEST(VideoFormatTest, SizesAndStridesOfTightLayouts) {
  struct Case {
    int32_t w, h;
    PixelFormat pixel;
    int64_t size, stride;
  };
  const Case cases[] = {
      {1920, 1080, PixelFormat::Nv12, 3'110'400, 1920},
      {1280, 720, PixelFormat::Yuy2, 1'843'200, 2560},
      {1280, 720, PixelFormat::Uyvy, 1'843'200, 2560},
      {640, 360, PixelFormat::Bgra, 921'600, 2560},
      {3, 3, PixelFormat::Nv12, 13, 3},  // 9 x 3 / 2, truncated
      {40000, 40000, PixelFormat::Bgra, 6'400'000'000, 160'000},  // would wrap in 32 bits
      {7, 5, static_cast<PixelFormat>(9), 140, 28},  // unknown layouts count as Bgra
  };
  for (const Case& c : cases) {
    const VideoFormat f{c.w, c.h, c.pixel, {30, 1}};
    SCOPED_TRACE(f.ToString());
    EXPECT_EQ(f.BufferSize(), c.size);
    // The static FrameSize must agree with BufferSize for the same sides and layout.
    EXPECT_EQ(VideoFormat::FrameSize(c.w, c.h, c.pixel), c.size);
    EXPECT_EQ(f.Stride(), c.stride);
  }
}

// 23170² x 4 = 2,147,395,600 stays just under 2^31 − 1 and passes. Negative sides throw
// invalid_argument and oversized frames throw out_of_range. A zero height does not spare an
// INT32_MAX width.
TEST(VideoFormatTest, CheckSizeRefusesNegativeSidesAndFramesAboveTwoGigabytes) {
  EXPECT_NO_THROW((VideoFormat{1920, 1080, PixelFormat::Nv12}.CheckSize()));
  EXPECT_NO_THROW((VideoFormat{0, 0, PixelFormat::Bgra}.CheckSize()));  // format not known yet
  EXPECT_NO_THROW((VideoFormat{23170, 23170, PixelFormat::Bgra}.CheckSize()));  // 2,147,395,600
  EXPECT_THROW((VideoFormat{-2, 4, PixelFormat::Nv12}.CheckSize()), std::invalid_argument);
  EXPECT_THROW((VideoFormat{4, -2, PixelFormat::Nv12}.CheckSize()), std::invalid_argument);
  EXPECT_THROW((VideoFormat{40000, 40000, PixelFormat::Bgra}.CheckSize()), std::out_of_range);
  EXPECT_THROW((VideoFormat{65536, 65536, PixelFormat::Nv12}.CheckSize()), std::out_of_range);
  EXPECT_THROW((VideoFormat{INT32_MAX, 0, PixelFormat::Bgra}.CheckSize()), std::out_of_range);
}

TEST(VideoFormatTest, ToStringNamesFormatSizeAndRate) {
  EXPECT_EQ((VideoFormat{1920, 1080, PixelFormat::Nv12, {30000, 1001}}.ToString()), "Nv12 1920x1080@29.97");
  EXPECT_EQ((VideoFormat{640, 480, PixelFormat::Uyvy, {25, 1}}.ToString()), "Uyvy 640x480@25");
  EXPECT_EQ((VideoFormat{8, 8, PixelFormat::Yuy2, {60, 1}}.ToString()), "Yuy2 8x8@60");
  // A default VideoFormat is Bgra, 0x0, with a zero rate.
  EXPECT_EQ(VideoFormat{}.ToString(), "Bgra 0x0@0");
}

TEST(VideoFormatTest, EqualityComparesEveryFieldLiterally) {
  const VideoFormat base{1920, 1080, PixelFormat::Nv12, {60000, 1001}, ColorMatrix::Bt709, false};
  VideoFormat other = base;
  EXPECT_EQ(base, other);
  other.FullRange = true;
  EXPECT_NE(base, other);
  other = base;
  other.Matrix = ColorMatrix::Bt601;
  EXPECT_NE(base, other);
  other = base;
  other.Fps = {120000, 2002};  // same rate, not reduced: counts as different
  EXPECT_NE(base, other);
}

}  // namespace
}  // namespace brenic::engine
