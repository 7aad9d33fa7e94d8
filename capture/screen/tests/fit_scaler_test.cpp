/*
 * Checks FitScaler's geometry and pixels. A square on a wide canvas gets side bars, input of the
 * same aspect fills the canvas with opaque pixels, and a narrower picture after a wider one
 * repaints the bars and honours a padded stride.
 */
#include "capture/screen/fit_scaler.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenic::engine::capture::screen {
namespace {

// Pixel words in x8r8g8b8, e.g. 0x00FF0000 is red with a zero pad byte.
std::vector<uint32_t> Solid(int w, int h, uint32_t xrgb) { return std::vector<uint32_t>(size_t(w) * h, xrgb); }

// Reads one 32-bit pixel of the picture as 0xAARRGGBB.
uint32_t At(const FitScaler& s, int x, int y) {
  return reinterpret_cast<const uint32_t*>(s.Picture())[size_t(y) * s.Width() + x];
}

// s = min(1280/1000, 720/1000) = 0.72 gives 720 x 720 at x0 = 280, so columns 280 to 999 are red
// and the rest are black.
TEST(FitScalerTest, SquareOnWideCanvasGetsBarsOnBothSides) {
  FitScaler scaler(1280, 720);
  const auto red = Solid(1000, 1000, 0x00FF0000);  // pad byte 0, as X delivers it
  scaler.Draw(reinterpret_cast<const uint8_t*>(red.data()), 1000, 1000, 4000);
  for (int y : {0, 359, 719}) {
    for (int x : {0, 279}) EXPECT_EQ(At(scaler, x, y), 0xFF000000u) << x << "," << y;
    for (int x : {280, 640, 999}) EXPECT_EQ(At(scaler, x, y), 0xFFFF0000u) << x << "," << y;
    for (int x : {1000, 1279}) EXPECT_EQ(At(scaler, x, y), 0xFF000000u) << x << "," << y;
  }
}

TEST(FitScalerTest, SameAspectFillsTheCanvasAndEveryPixelIsOpaque) {
  FitScaler scaler(1280, 720);
  // Left half blue, right half green: the split must land in the middle of the canvas.
  std::vector<uint32_t> src(size_t(1920) * 1080);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) src[size_t(y) * 1920 + x] = x < 960 ? 0x000000FF : 0x0000FF00;
  scaler.Draw(reinterpret_cast<const uint8_t*>(src.data()), 1920, 1080, 1920 * 4);
  // The columns beside the split at 640 are skipped, because bilinear sampling can blend them.
  EXPECT_EQ(At(scaler, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(At(scaler, 638, 719), 0xFF0000FFu);
  EXPECT_EQ(At(scaler, 641, 0), 0xFF00FF00u);
  EXPECT_EQ(At(scaler, 1279, 719), 0xFF00FF00u);
  const auto* p = reinterpret_cast<const uint32_t*>(scaler.Picture());
  // Alpha must be 255 in every pixel, not only in the bars.
  for (size_t i = 0; i < size_t(1280) * 720; ++i) ASSERT_EQ(p[i] >> 24, 0xFFu) << i;
}

TEST(FitScalerTest, SmallerPictureAfterLargerRepaintsTheBars) {
  FitScaler scaler(64, 36);
  const auto wide = Solid(64, 36, 0x00FFFFFF);
  scaler.Draw(reinterpret_cast<const uint8_t*>(wide.data()), 64, 36, 64 * 4);
  EXPECT_EQ(At(scaler, 0, 0), 0xFFFFFFFFu);
  // s = min(6.4, 1.8) = 1.8 gives 18 x 36 at x0 = 23, so columns 23 to 40 are white, and 22 and 41
  // are black.
  const auto tall = Solid(10, 20, 0x00FFFFFF);  // 18 x 36 in the middle
  scaler.Draw(reinterpret_cast<const uint8_t*>(tall.data()), 10, 20, 10 * 4);
  EXPECT_EQ(At(scaler, 0, 0), 0xFF000000u);
  EXPECT_EQ(At(scaler, 22, 18), 0xFF000000u);
  EXPECT_EQ(At(scaler, 23, 18), 0xFFFFFFFFu);
  EXPECT_EQ(At(scaler, 40, 18), 0xFFFFFFFFu);
  EXPECT_EQ(At(scaler, 41, 18), 0xFF000000u);
  // A stride wider than the row is honoured.
  std::vector<uint32_t> padded(size_t(12) * 20, 0x00FF0000);
  for (int y = 0; y < 20; ++y) padded[size_t(y) * 12 + 10] = padded[size_t(y) * 12 + 11] = 0x000000FF;
  scaler.Draw(reinterpret_cast<const uint8_t*>(padded.data()), 10, 20, 12 * 4);
  EXPECT_EQ(At(scaler, 40, 18), 0xFFFF0000u);
}

}  // namespace
}  // namespace brenic::engine::capture::screen
