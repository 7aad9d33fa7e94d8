/*
 * Checks the JPEG codec wrapper by round trips and failures: a bar picture is encoded, decoded
 * into a packed, padded or BGRA buffer and compared with the source on luma by PSNR. Bad or
 * mis-sized input must throw JpegError whose text the tests match, and the same codec object must
 * keep working after each failure. DecodeError turns a throw into its text so each case is one
 * line, and Dispose must leave every later call throwing.
 */
#include "capture/wic_jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "capture/tests/test_pictures.h"

namespace brenic::engine::capture {
namespace {

using ::testing::HasSubstr;

// Returns what() of the JpegError, or "no error" when Decode returns normally; the output buffer
// is sized for a packed w by h BGR picture, so the size check inside Decode is what rejects a
// mismatch.
std::string DecodeError(WicJpeg& jpeg, const std::vector<uint8_t>& bytes, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 3);
  try {
    jpeg.Decode(bytes, out.data(), w * 3, w, h);
  } catch (const JpegError& e) {
    return e.what();
  }
  return "no error";
}

TEST(WicJpegTest, RoundTripKeepsSizeAndPicture) {
  // The odd 33x17 size fits no whole block grid, so partial blocks at the right and bottom edges
  // are exercised as well as the even 320x180.
  for (const auto& [w, h] : {std::pair{320, 180}, std::pair{33, 17}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const auto bars = testing_pictures::Bars(w, h);
    WicJpeg jpeg;
    const auto bytes = jpeg.Encode(bars.data(), w * 3, w, h);
    ASSERT_GT(bytes.size(), 2u);
    // 0xFF 0xD8 is the JPEG start-of-image marker, so the first two bytes show the output is a
    // JPEG stream.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    // Decode into a padded stride: the padding stays as it was.
    const int stride = w * 3 + 5;
    std::vector<uint8_t> out(size_t(stride) * h, 0x77);
    jpeg.Decode(bytes, out.data(), stride, w, h);
    std::vector<uint8_t> packed;
    for (int y = 0; y < h; ++y) {
      // Rows are copied back without their padding so the result lines up with the packed source
      // for Luma and Psnr.
      packed.insert(packed.end(), out.begin() + y * stride, out.begin() + y * stride + w * 3);
      for (int i = w * 3; i < stride; ++i) ASSERT_EQ(out[size_t(y) * stride + i], 0x77);
    }
    // 4:2:0 smears chroma across the sharp bar edges, so the loss is judged on luma.
    EXPECT_GT(testing_pictures::Psnr(testing_pictures::Luma(bars), testing_pictures::Luma(packed)), 30.0);
  }
}

TEST(WicJpegTest, BadInputThrowsWithTheLibrarysText) {
  WicJpeg jpeg;
  const auto bars = testing_pictures::Bars(64, 48);
  const auto good = jpeg.Encode(bars.data(), 64 * 3, 64, 48);
  std::vector<uint8_t> garbage(500);
  std::mt19937 rng(5);
  for (auto& b : garbage) b = uint8_t(rng());
  // Drops the last quarter of the stream, so the end of the image data is missing while the header
  // is whole.
  const std::vector<uint8_t> truncated(good.begin(), good.end() - good.size() / 4);

  // Keeps only the first 300 bytes, so decoding fails early; the next line then proves the codec
  // holds nothing over from that failure.
  const std::vector<uint8_t> cut_header(good.begin(), good.begin() + 300);
  EXPECT_THAT(DecodeError(jpeg, truncated, 64, 48), HasSubstr("Premature end of JPEG file"));
  EXPECT_THAT(DecodeError(jpeg, cut_header, 64, 48), HasSubstr("jpeg decode: "));
  EXPECT_EQ(DecodeError(jpeg, good, 64, 48), "no error");  // a broken header leaves no trace
  EXPECT_THAT(DecodeError(jpeg, garbage, 64, 48), HasSubstr("jpeg decode: "));
  EXPECT_THAT(DecodeError(jpeg, {}, 64, 48), HasSubstr("jpeg decode: "));
  // Larger or smaller than asked: refused, never scaled to fit.
  EXPECT_THAT(DecodeError(jpeg, good, 32, 24), HasSubstr("picture is 64x48, expected 32x24"));
  EXPECT_THAT(DecodeError(jpeg, good, 128, 96), HasSubstr("picture is 64x48, expected 128x96"));
  // The codec still works after every failure.
  EXPECT_EQ(DecodeError(jpeg, good, 64, 48), "no error");

  // A stride of 10 is below 64 * 3 = 192 bytes, the least a row of 64 BGR pixels needs.
  EXPECT_THROW(jpeg.Encode(bars.data(), 10, 64, 48), JpegError);  // stride below width * 3
  EXPECT_THROW(jpeg.Encode(bars.data(), 0, 0, 48), JpegError);
}

// DecodeBgra takes the given width and height as an upper bound, returns the real size and fills
// out with 4 bytes per pixel; a bound narrower than the picture (32 against 33) throws, as does a
// truncated stream even under a generous bound.
TEST(WicJpegTest, DecodeBgraTakesAnySizeUpToTheBound) {
  WicJpeg jpeg;
  const auto bars = testing_pictures::Bars(33, 17);
  const auto bytes = jpeg.Encode(bars.data(), 33 * 3, 33, 17);
  std::vector<uint8_t> out;
  EXPECT_EQ(jpeg.DecodeBgra(bytes, out, 33, 17), std::make_pair(33, 17));
  ASSERT_EQ(out.size(), size_t(33) * 17 * 4);
  std::vector<uint8_t> bgr;
  for (size_t i = 0; i < out.size(); i += 4) {
    // Every alpha byte must be 255; the first three bytes of each pixel are gathered as BGR for
    // the luma comparison.
    EXPECT_EQ(out[i + 3], 255);
    bgr.insert(bgr.end(), out.begin() + long(i), out.begin() + long(i) + 3);
  }
  EXPECT_GT(testing_pictures::Psnr(testing_pictures::Luma(bars), testing_pictures::Luma(bgr)), 30.0);
  EXPECT_THROW(jpeg.DecodeBgra(bytes, out, 32, 17), JpegError);
  const std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - long(bytes.size()) / 4);
  EXPECT_THROW(jpeg.DecodeBgra(truncated, out, 64, 64), JpegError);
  EXPECT_EQ(jpeg.DecodeBgra(bytes, out, 64, 64), std::make_pair(33, 17));
}

// Dispose may run twice without effect, and afterwards Encode and Decode both throw instead of
// using the released codec.
TEST(WicJpegTest, DisposeReleasesAndIsRepeatable) {
  WicJpeg jpeg;
  const auto bars = testing_pictures::Bars(16, 16);
  jpeg.Dispose();
  jpeg.Dispose();
  EXPECT_THROW(jpeg.Encode(bars.data(), 48, 16, 16), JpegError);
  std::vector<uint8_t> out(16 * 16 * 3);
  EXPECT_THROW(jpeg.Decode(std::vector<uint8_t>(4, 0), out.data(), 48, 16, 16), JpegError);
}

}  // namespace
}  // namespace brenic::engine::capture
