/*
 * Checks MjpegNv12Decoder against libjpeg-turbo. Pictures are Bars with seeded noise, encoded by
 * tjCompress2 at each subsampling, sometimes with their DHT segments removed. The decoder's output
 * is compared with an NV12 frame built from turbojpeg's own planar decode. Other tests convert the
 * NV12 back to BGR to prove BT.601 full-range samples, guard the bytes after a 1080p frame, and
 * feed malformed inputs, each followed by a good frame through the same decoder.
 */
#include "capture/mjpeg_nv12_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <random>
#include <vector>

#include "capture/tests/test_pictures.h"

namespace brenic::engine::capture {
namespace {

using ::testing::HasSubstr;
using Result = MjpegNv12Decoder::Result;

// Bars over a ramp, with a little noise so every block carries detail.
std::vector<uint8_t> NoisyBars(int w, int h) {
  auto bgr = testing_pictures::Bars(w, h);
  std::mt19937 rng(7);
  // rng() % 9 - 4 adds -4..4 to each byte, and the clamp keeps it in 0..255. The fixed seed makes
  // every run identical.
  for (auto& b : bgr) b = uint8_t(std::clamp(int(b) + int(rng() % 9) - 4, 0, 255));
  return bgr;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& bgr, int w, int h, int subsamp) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The picture is packed BGR with a pitch of w * 3, at quality 90. The library's output buffer is
  // copied out and then released with tjFree.
  EXPECT_EQ(tjCompress2(tj, bgr.data(), w, w * 3, h, TJPF_BGR, &out, &size, subsamp, 90, 0), 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// The JPEG without its Huffman tables, as UVC cameras send MJPEG.
std::vector<uint8_t> StripDht(const std::vector<uint8_t>& jpeg) {
  // Keeps the 2-byte SOI, then walks marker segments up to SOS (0xDA), dropping the DHT ones
  // (0xC4). A segment's length counts its own two length bytes, so each segment spans 2 + length
  // bytes: FF C4 01 A2 covers 420 bytes. Everything from SOS on is copied unchanged, and the walk
  // also stops at any byte that is not 0xFF.
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (jpeg[i + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + long(i), jpeg.begin() + long(i + 2 + length));
    i += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + long(i), jpeg.end());
  return out;
}

// The NV12 frame built from the library's own planes (decoded through another entry point): luma
// as it is, chroma per 2 x 2 block averaged over the samples that cover it.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& jpeg, int w, int h) {
  tjhandle tj = tjInitDecompress();
  int jw, jh, subsamp, cs;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &jw, &jh, &subsamp, &cs), 0);
  // A padding of 1 keeps the planes unpadded, so plane offsets are plain width times height.
  std::vector<uint8_t> yuv(tjBufSizeYUV2(w, 1, h, subsamp));
  EXPECT_EQ(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), yuv.data(), w, 1, h, 0), 0);
  tjDestroy(tj);
  // Chroma starts at 128, so a grey JPEG gives neutral chroma.
  std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2, 128);
  std::copy(yuv.begin(), yuv.begin() + long(w) * h, nv12.begin());
  if (subsamp == TJSAMP_GRAY) return nv12;
  const int cw = tjPlaneWidth(1, w, subsamp), ch = tjPlaneHeight(1, h, subsamp);
  const uint8_t* cb = yuv.data() + size_t(w) * h;
  const uint8_t* cr = cb + size_t(cw) * ch;
  // fx and fy are the chroma plane's subsampling factors. For 4:2:2 at 320x240, the plane is
  // 160x240, so fx = 2 and fy = 1; for 4:1:1, fx = 4.
  const int fx = w / cw, fy = h / ch;
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      int u = 0, v = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          // Maps each pixel of the 2 x 2 block to the chroma sample that covers it. Under 4:2:0
          // all four land on one sample, so the rounded average (+2 before / 4) returns that
          // sample unchanged.
          const size_t at = size_t((2 * r + dy) / fy) * cw + size_t((2 * c + dx) / fx);
          u += cb[at], v += cr[at];
        }
      nv12[size_t(w) * h + size_t(r) * w + 2 * c] = uint8_t((u + 2) / 4);
      nv12[size_t(w) * h + size_t(r) * w + 2 * c + 1] = uint8_t((v + 2) / 4);
    }
  return nv12;
}

// NV12 back to packed BGR with the given matrix (Kr, Kb) and range.
std::vector<uint8_t> ToBgr(const std::vector<uint8_t>& nv12, int w, int h, double kr, double kb, bool full) {
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  const double kg = 1 - kr - kb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* uv = &nv12[size_t(w) * h + size_t(y / 2) * w + size_t(x & ~1)];
      // Limited luma is stretched from 16..235 by 255/219 and chroma by 255/224, and full range is
      // used as it is.
      const double luma = full ? nv12[size_t(y) * w + x] : (nv12[size_t(y) * w + x] - 16) * 255.0 / 219;
      const double scale = full ? 1 : 255.0 / 224;
      const double u = (uv[0] - 128) * scale, v = (uv[1] - 128) * scale;
      // R and B come from the colour differences scaled by 2(1 - K), and G is solved from Y = Kr R
      // + Kg G + Kb B.
      const double r = luma + 2 * (1 - kr) * v, b = luma + 2 * (1 - kb) * u;
      const double g = (luma - kr * r - kb * b) / kg;
      uint8_t* p = &bgr[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(std::clamp(std::lround(b), 0L, 255L));
      p[1] = uint8_t(std::clamp(std::lround(g), 0L, 255L));
      p[2] = uint8_t(std::clamp(std::lround(r), 0L, 255L));
    }
  return bgr;
}

TEST(MjpegNv12DecoderTest, FramesEqualTheJpegsOwnPlanes) {
  const int w = 320, h = 240;
  const auto picture = NoisyBars(w, h);
  MjpegNv12Decoder decoder;
  // Every subsampling is decoded with and without DHT, and both are compared with the reference of
  // the unstripped JPEG. The output is pre-filled with 0x55 so that any byte left unwritten shows
  // up.
  for (const auto& [name, subsamp] : {std::pair{"4:2:0", TJSAMP_420}, std::pair{"4:2:2", TJSAMP_422},
                                      std::pair{"4:4:4", TJSAMP_444}, std::pair{"4:4:0", TJSAMP_440},
                                      std::pair{"4:1:1", TJSAMP_411}, std::pair{"grey", TJSAMP_GRAY}}) {
    const auto jpeg = Encode(picture, w, h, subsamp);
    for (const bool strip : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name << (strip ? " without DHT" : ""));
      const auto bytes = strip ? StripDht(jpeg) : jpeg;
      if (strip) {
        // Stripping must actually remove bytes, or the no-DHT case would only repeat the plain
        // one.
        ASSERT_LT(bytes.size(), jpeg.size());
      }
      std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2, 0x55);
      ASSERT_EQ(decoder.Decode(bytes, nv12.data(), w, h), Result::Ok) << decoder.Error();
      EXPECT_EQ(nv12, Reference(jpeg, w, h));
    }
  }
}

// The samples are JFIF's: read as BT.601 full range they give the picture back; read as BT.709
// limited range, as a raw camera mode would be, they would not.
TEST(MjpegNv12DecoderTest, SamplesAreBt601FullRange) {
  const int w = 320, h = 240;
  const auto picture = testing_pictures::Bars(w, h);
  MjpegNv12Decoder decoder;
  std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
  ASSERT_EQ(decoder.Decode(Encode(picture, w, h, TJSAMP_422), nv12.data(), w, h), Result::Ok);
  // The largest error at the middle of each bar, away from the edges 4:2:2 smears.
  const auto worst = [&](const std::vector<uint8_t>& bgr) {
    int error = 0;
    for (int bar = 0; bar < 7; ++bar) {
      // Samples row h / 3 at the middle of each of the seven bars, x = (2 bar + 1) w / 14, with
      // three bytes per pixel.
      const size_t at = (size_t(h / 3) * w + size_t((2 * bar + 1) * w / 14)) * 3;
      for (int c = 0; c < 3; ++c) error = std::max(error, std::abs(int(bgr[at + c]) - int(picture[at + c])));
    }
    return error;
  };
  // BT.601 (Kr 0.299, Kb 0.114) read as full range stays within 3 of the picture, while BT.709
  // read as limited range is off by at least 20.
  EXPECT_LE(worst(ToBgr(nv12, w, h, 0.299, 0.114, true)), 3);
  EXPECT_GE(worst(ToBgr(nv12, w, h, 0.2126, 0.0722, false)), 20);
}

TEST(MjpegNv12DecoderTest, WritesExactlyTheFrameAt1080p) {
  const int w = 1920, h = 1080;
  const auto picture = NoisyBars(w, h);
  MjpegNv12Decoder decoder;
  for (const int subsamp : {TJSAMP_420, TJSAMP_422}) {
    const size_t frame = size_t(w) * h * 3 / 2;
    // 4096 guard bytes of 0xA5 follow the 3110400-byte frame (1920 * 1080 * 3 / 2), and each one
    // must survive.
    std::vector<uint8_t> nv12(frame + 4096, 0xA5);
    ASSERT_EQ(decoder.Decode(Encode(picture, w, h, subsamp), nv12.data(), w, h), Result::Ok);
    for (size_t i = frame; i < nv12.size(); ++i) ASSERT_EQ(nv12[i], 0xA5) << "guard byte " << i - frame;
  }
}

TEST(MjpegNv12DecoderTest, HostileFramesNeverBreakTheNextGoodOne) {
  const int w = 64, h = 48;
  const auto good = Encode(NoisyBars(w, h), w, h, TJSAMP_422);
  const auto expected = Reference(good, w, h);
  std::mt19937 rng(11);
  std::vector<uint8_t> garbage(5000);
  for (auto& b : garbage) b = uint8_t(rng());
  auto half = std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2));
  auto zero_tail = good;
  std::fill(zero_tail.begin() + long(zero_tail.size() / 2), zero_tail.end(), 0);
  auto no_eoi = std::vector<uint8_t>(good.begin(), good.end() - 2);
  auto flipped = good;
  // Inverts every seventh byte of the second half, stopping before the final two bytes, which hold
  // EOI in an encoder's output.
  for (size_t i = flipped.size() / 2; i < flipped.size() - 2; i += 7) flipped[i] ^= 0xFF;
  const auto cut_header = std::vector<uint8_t>(good.begin(), good.begin() + 100);  // inside a table
  // A 128x48 JPEG decoded into a 64x48 frame must fail with the size text.
  const auto larger = Encode(NoisyBars(w * 2, h), w * 2, h, TJSAMP_422);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<Result> allowed;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {Result::Failed}, "empty frame"},
      {"garbage", garbage, {Result::Failed}, "jpeg decode: "},
      {"SOI only", {0xFF, 0xD8}, {Result::Failed}, "jpeg decode: "},
      {"cut in half", half, {Result::Warning}, "Premature end of JPEG file"},
      {"zero-filled tail", zero_tail, {Result::Warning}, "jpeg decode: "},
      {"no EOI", no_eoi, {Result::Warning}, "Premature end of JPEG file"},
      {"flipped bytes", flipped, {Result::Ok, Result::Warning, Result::Failed}, ""},
      {"header cut inside a table", cut_header, {Result::Failed}, "jpeg decode: "},
      {"another size", larger, {Result::Failed}, "picture is 128x48, expected 64x48"},
  };
  MjpegNv12Decoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    const Result result = decoder.Decode(c.bytes, nv12.data(), w, h);
    // flipped allows every result, and its empty expected text matches any error.
    EXPECT_THAT(c.allowed, ::testing::Contains(result));
    if (result != Result::Ok) {
      EXPECT_THAT(decoder.Error(), HasSubstr(c.text));
    }
    if (c.bytes == no_eoi) {
      EXPECT_EQ(nv12, expected);  // a missing EOI alone loses nothing
    }
    std::vector<uint8_t> next(size_t(w) * h * 3 / 2);
    // The same decoder must then give the exact reference frame, so no case may leave state
    // behind.
    ASSERT_EQ(decoder.Decode(good, next.data(), w, h), Result::Ok) << decoder.Error();
    EXPECT_EQ(next, expected);
  }
}

}  // namespace
}  // namespace brenic::engine::capture
