/*
 * Tests TextOverlay's CPU rasterisation of clock, card, title, ticker, label and slate pictures
 * into BGRA TextImages, along with its reading-direction test, font choice, text measurement and
 * GL upload. At reads a pixel, Near compares within a tolerance, and Bytes predicts the bytes
 * cairo stores for a colour. FindInk takes the bounding box of matching pixels, so layout is
 * checked by where ink lands rather than by exact pictures. The TextOverlayTest suite shares one
 * overlay across its tests. Several tests draw into the same canvas more than once, so each draw
 * must overwrite what the previous one left.
 */
#include "render/text_overlay.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "render/gpu_scaler.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

using Bgra8 = std::array<uint8_t, 4>;  // B, G, R, A

// Bytes the gold bars and dots are expected to have, in B, G, R, A order.
constexpr Bgra8 kGoldPx{0x5A, 0xB4, 0xD9, 0xFF};

Bgra8 At(const TextImage& image, int x, int y) {
  // Pixel (x, y) starts at byte (y * Width + x) * 4. There is no bounds check, so callers keep x
  // and y inside the image.
  const uint8_t* p = image.Bgra.data() + (static_cast<size_t>(y) * image.Width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Fails as soon as any one of the four channels differs by more than tolerance.
bool Near(const Bgra8& a, const Bgra8& b, int tolerance) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
  }
  return true;
}

// Bytes of an opaque colour as cairo stores it (through 16 bits, then the top byte).
Bgra8 Bytes(double r, double g, double b) {
  // The value is scaled to 16 bits and the top byte kept: 0.11 gives 7209.35, truncated to 7209,
  // shifted right by 8 to give 28.
  auto c = [](double v) { return static_cast<uint8_t>(static_cast<int>(v * 65535 + 0.5) >> 8); };
  return {c(b), c(g), c(r), 255};
}

struct Ink {
  // Starts empty with sentinels, so the first match sets all four edges. Any tests right, which
  // stays -1 until something matches.
  int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
  bool Any() const { return right >= 0; }
  int Width() const { return right - left + 1; }
  int Height() const { return bottom - top + 1; }
};

// Bounding box of pixels matching pred within [x0, x1) x [y0, y1).
template <typename Pred>
Ink FindInk(const TextImage& image, int x0, int y0, int x1, int y1, Pred pred) {
  Ink ink;
  // Bounds are clamped to the image, so callers may pass ranges wider than the canvas.
  for (int y = std::max(0, y0); y < std::min(image.Height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.Width, x1); ++x) {
      if (pred(At(image, x, y))) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
    }
  }
  return ink;
}

// Checks only the colour channels, with a threshold that lets antialiased edges of white text
// count.
bool White(const Bgra8& p) { return p[0] > 230 && p[1] > 230 && p[2] > 230; }
bool Opaque(const Bgra8& p) { return p[3] > 0; }

class TextOverlayTest : public ::testing::Test {
 protected:
  // One overlay is made for the whole suite and deleted after its last test.
  static void SetUpTestSuite() { overlay_ = new TextOverlay(); }
  static void TearDownTestSuite() {
    delete overlay_;
    overlay_ = nullptr;
  }
  static TextImage Canvas(int w, int h) {
    TextImage image;
    image.Resize(w, h);
    return image;
  }
  static TextOverlay* overlay_;
};

TextOverlay* TextOverlayTest::overlay_ = nullptr;

TEST(TextOverlayRtlTest, FirstStrongCharacterDecides) {
  // Leading digits and punctuation do not decide the direction, Arabic-Indic digits count as
  // right-to-left, and an empty string and the invalid byte input give false.
  const std::pair<const char*, bool> cases[] = {
      {"123 مرحبا", true}, {"مرحبا hello", true}, {"שלום", true},  {"١٢٣", true},   {"ﻻ", true},
      {"hello مرحبا", false}, {"", false},          {"!! 12", false}, {"ǅ", false}, {"\xFF\xFE", false},
  };
  for (const auto& [text, rtl] : cases) EXPECT_EQ(TextOverlay::IsRtl(text), rtl) << text;
}

TEST_F(TextOverlayTest, TickerWidthIsFractionalAndCountsTrailingSpaces) {
  const double ab = overlay_->MeasureTicker("ab");
  EXPECT_NEAR(ab, 49.48, 0.05);
  // The width must not be a whole number, showing it is not rounded. The two trailing spaces add
  // more than 15 pixels.
  EXPECT_NE(ab, std::round(ab));
  EXPECT_GT(overlay_->MeasureTicker("ab  "), ab + 15);
  EXPECT_EQ(overlay_->MeasureTicker(""), 0);
}

TEST_F(TextOverlayTest, LatinAndArabicUseTheirNotoFaces) {
  const auto latin = overlay_->Fonts("Camera 1");
  ASSERT_EQ(latin.Runs.size(), 1u);
  EXPECT_EQ(latin.Runs[0], "Noto Sans 700");  // weight 600 draws with the bold face
  const auto arabic = overlay_->Fonts("على الهواء · PROGRAM");
  bool arabic_face = false;
  bool latin_face = false;
  for (const auto& run : arabic.Runs) {
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    arabic_face |= run.rfind("Noto Sans Arabic", 0) == 0;
    latin_face |= run == "Noto Sans 700";
  }
  EXPECT_TRUE(arabic_face && latin_face) << ::testing::PrintToString(arabic.Runs);
  // Every one of these strings must be drawable with no missing glyphs.
  for (const char* text : {"لا توجد إشارة", "معاينة · ", "على الهواء · ", "NO SIGNAL", "1  Camera"}) {
    EXPECT_EQ(overlay_->Fonts(text).UnknownGlyphs, 0) << text;
  }
}

TEST_F(TextOverlayTest, ClockBoxShapes) {
  TextImage image = Canvas(300, 84);
  overlay_->RasterClock(image, 300, 84, "12:34:56");
  // Rows 79..83 of the 84-row clock are the gold bar, across its whole width.
  for (int y = 79; y < 84; ++y) {
    for (int x : {0, 150, 299}) EXPECT_EQ(At(image, x, y), kGoldPx) << x << "," << y;
  }
  const Bgra8 panel = At(image, 5, 40);
  EXPECT_EQ(panel[3], 209);
  // Colour channels never exceed alpha, as with premultiplied pixels; the panel's alpha is 209.
  for (int i = 0; i < 3; ++i) EXPECT_LE(panel[i], panel[3]);
  EXPECT_EQ(At(image, 0, 0)[3], 0);
  EXPECT_EQ(At(image, 299, 0)[3], 0);
  EXPECT_EQ(At(image, 2, 2)[3], 0);
  // The text is centred in the box above the bar.
  const Ink ink = FindInk(image, 0, 0, 300, 79, White);
  ASSERT_TRUE(ink.Any());
  // Centred: the blank margin on the left equals the one on the right to within 3 pixels.
  EXPECT_NEAR(ink.left, 299 - ink.right, 3);
}

TEST_F(TextOverlayTest, CardGradientBarAndLayout) {
  const int w = 1920;
  const int h = 1080;
  TextImage image = Canvas(w, h);
  // Centre colour at the centre, the formula's mix toward the edge at a corner.
  overlay_->RasterCard(image, w, h, "", " ", "dark");
  EXPECT_TRUE(Near(At(image, w / 2, int(0.45 * h)), Bytes(0.11, 0.12, 0.15), 1));
  auto expected = [&](int x, int y) {
    // t is the distance from (0.5w, 0.45h), scaled by 0.7w and 0.9h and capped at 1. At (0, 0):
    // hypot(-959.5/1344, -485.5/972) ≈ hypot(-0.714, -0.4995) ≈ 0.871.
    const double t = std::min(1.0, std::hypot((x + 0.5 - 0.5 * w) / (0.7 * w), (y + 0.5 - 0.45 * h) / (0.9 * h)));
    return Bytes(0.11 + (0.05 - 0.11) * t, 0.12 + (0.06 - 0.12) * t, 0.15 + (0.08 - 0.15) * t);
  };
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, h - 1}, {w / 2, 0}, {0, h / 2}}) {
    EXPECT_TRUE(Near(At(image, x, y), expected(x, y), 2)) << x << "," << y;
  }
  // Bar at 0.62 h without a subtitle (blank counts as none), 0.545 h with one; white theme: gold.
  overlay_->RasterCard(image, w, h, "Title", " ", "white");
  // int(0.62 * 1080) = 669, so row 671 lies inside the bar. The other position, int(0.545 * 1080)
  // + 2, is row 590.
  EXPECT_EQ(At(image, w / 2, int(0.62 * h) + 2), kGoldPx);
  EXPECT_NE(At(image, w / 2, int(0.545 * h) + 2), kGoldPx);
  overlay_->RasterCard(image, w, h, "Title", "sub", "white");
  EXPECT_EQ(At(image, w / 2, int(0.545 * h) + 2), kGoldPx);
  EXPECT_NE(At(image, w / 2, int(0.62 * h) + 2), kGoldPx);

  // The title sits lower without a subtitle; black text on the gold theme.
  auto dark_ink = [](const Bgra8& p) { return p[0] < 20 && p[1] < 20 && p[2] < 20; };
  overlay_->RasterCard(image, w, h, "Title", "", "gold");
  const Ink alone = FindInk(image, 0, 0, w, int(0.55 * h), dark_ink);
  overlay_->RasterCard(image, w, h, "Title", "Subtitle", "gold");
  const Ink with_sub = FindInk(image, 0, 0, w, int(0.5 * h), dark_ink);
  ASSERT_TRUE(alone.Any() && with_sub.Any());
  // With a subtitle the title moves up by 0.06 * 1080 = 64.8 pixels, and it stays horizontally
  // centred.
  EXPECT_NEAR(alone.top - with_sub.top, 0.06 * h, 3);
  EXPECT_NEAR(alone.left, w - 1 - alone.right, 3);
}

TEST_F(TextOverlayTest, TitleStylesAndTheirShapes) {
  TextImage image = Canvas(1920, 170);
  overlay_->RasterTitle(image, 1920, 170, "", "", "band");
  // The band style has gold in its top five rows across the full width, and a panel with alpha 209
  // below.
  for (int y = 0; y < 5; ++y) {
    for (int x : {0, 960, 1919}) EXPECT_EQ(At(image, x, y), kGoldPx);
  }
  EXPECT_EQ(At(image, 960, 100)[3], 209);

  // Band then classic into the same 1920-wide picture: nothing of the band stays beyond 1100.
  overlay_->RasterTitle(image, 1100, 170, "Headline", "Sub", "classic");
  for (int y = 0; y < 170; ++y) {
    for (int x = 1086; x < 1100; ++x) ASSERT_EQ(At(image, x, y), kGoldPx) << x << "," << y;
    for (int x = 1100; x < 1920; ++x) ASSERT_EQ(At(image, x, y)[3], 0) << x << "," << y;
  }
  EXPECT_EQ(At(image, 0, 0)[3], 0);  // rounded corner

  overlay_->RasterTitle(image, 1100, 170, "", "", "minimal");
  // The minimal bar starts at about ceil(1100 - 30 - 385) = 685 and at row ceil(108.8) = 109. The
  // checks below test just inside and just outside each end, and the bar ends 30 pixels before the
  // right edge.
  const int x0 = int(std::ceil(1100 - 30 - 0.35 * 1100));
  const int y0 = int(std::ceil(0.64 * 170));
  EXPECT_EQ(At(image, x0 + 1, y0 + 1), kGoldPx);
  EXPECT_EQ(At(image, x0 - 2, y0 + 1)[3], 0);
  EXPECT_EQ(At(image, 1100 - 31, y0 + 1), kGoldPx);
  EXPECT_EQ(At(image, 1100 - 28, y0 + 1)[3], 0);
}

TEST_F(TextOverlayTest, TitleInkFollowsTheReadingDirection) {
  TextImage image = Canvas(1100, 170);
  // Classic box: title box x 30 .. 1050.
  overlay_->RasterTitle(image, 1100, 170, "مرحبا بكم", "", "classic");
  // Searched up to row 102 and column 1086, which keeps out the subtitle and the gold edge.
  const Ink arabic = FindInk(image, 0, 0, 1086, 102, White);
  overlay_->RasterTitle(image, 1100, 170, "123 مرحبا", "", "classic");
  const Ink digits_first = FindInk(image, 0, 0, 1086, 102, White);
  overlay_->RasterTitle(image, 1100, 170, "Welcome", "", "classic");
  const Ink english = FindInk(image, 0, 0, 1086, 102, White);
  ASSERT_TRUE(arabic.Any() && english.Any() && digits_first.Any());
  // Arabic text is right-aligned against x 1050, and so is Arabic text that starts with digits.
  // English text is left-aligned at 30.
  EXPECT_NEAR(arabic.right, 1050, 8);
  EXPECT_GT(arabic.left, 600);
  EXPECT_NEAR(digits_first.right, 1050, 8);
  EXPECT_NEAR(english.left, 30, 8);
  EXPECT_LT(english.right, 500);

  // An Arabic subtitle keeps the subtitle's left-to-right format: it starts at the left.
  auto gold_ink = [](const Bgra8& p) { return p[3] > 200 && p[2] > 150 && p[0] < 120; };
  overlay_->RasterTitle(image, 1100, 170, "", "مرحبا", "classic");
  const Ink sub = FindInk(image, 0, 100, 1086, 170, gold_ink);
  ASSERT_TRUE(sub.Any());
  EXPECT_NEAR(sub.left, 30, 8);
}

TEST_F(TextOverlayTest, LongTitleWrapsWithinItsBox) {
  TextImage image = Canvas(1100, 400);
  // The canvas is taller than the 170 drawn, so wrapped lines are found wherever they land.
  overlay_->RasterTitle(image, 1100, 170, "Short", "", "band");
  const Ink one_line = FindInk(image, 0, 0, 1100, 400, White);
  overlay_->RasterTitle(image, 1100, 170, "A very long headline that cannot possibly fit on one line of this box", "", "band");
  const Ink wrapped = FindInk(image, 0, 0, 1100, 400, White);
  ASSERT_TRUE(one_line.Any() && wrapped.Any());
  // Wrapping adds at least 40 pixels of height, and the ink stays within 60 pixels of each side,
  // give or take 4.
  EXPECT_GT(wrapped.Height(), one_line.Height() + 40);
  EXPECT_GE(wrapped.left, 60 - 4);
  EXPECT_LE(wrapped.right, 1100 - 60 + 4);
}

TEST_F(TextOverlayTest, TickerDotSidesWithTheText) {
  const int h = 64;
  // The dot takes a square of 1.2h = 76.8 pixels. The strip is ceil(tw + d + 4) wide.
  const double d = 1.2 * h;
  for (const char* text : {"Breaking news", "خبر عاجل"}) {
    SCOPED_TRACE(text);
    const bool rtl = TextOverlay::IsRtl(text);
    const double tw = overlay_->MeasureTicker(text);
    const int w = int(std::ceil(tw + d + 4));
    TextImage image = Canvas(w, h);
    overlay_->RasterTicker(image, w, h, text, tw);
    // The dot centre is at 0.5d = 38.4 on the left for right-to-left text, and after the text
    // otherwise.
    const int dot_x = int(rtl ? 0.5 * d : 0.5 * d + tw);
    EXPECT_TRUE(Near(At(image, dot_x, h / 2), kGoldPx, 2));
    const Ink text_ink = FindInk(image, 0, 0, w, h, White);
    ASSERT_TRUE(text_ink.Any());
    if (rtl) {
      // The text keeps a gap of more than 0.09h ≈ 5.8 pixels from the dot centre, on the side away
      // from it.
      EXPECT_GT(text_ink.left, dot_x + 0.09 * h);
    } else {
      EXPECT_LT(text_ink.right, dot_x - 0.09 * h);
    }
  }
}

TEST_F(TextOverlayTest, LabelsDrawBarsOnlyForText) {
  TextImage image = Canvas(640, 360);
  const MvLabel empty{0, 0, 320, 180, "", true};
  overlay_->RasterLabels(image, 640, 360, std::vector<MvLabel>{empty, empty});
  // Labels with empty text draw nothing at all, even with their last field true.
  EXPECT_EQ(FindInk(image, 0, 0, 640, 360, Opaque).Any(), false);

  const std::vector<MvLabel> labels = {{0, 0, 320, 100, "1  Cam", false},
                                       {320, 180, 320, 180, "PROGRAM · Main", true}};
  overlay_->RasterLabels(image, 640, 360, labels);
  // Bar of min(40, 0.24 H): 24 for the first tile (rows 72..95), 40 for the second (rows 316..355).
  EXPECT_EQ(FindInk(image, 0, 0, 320, 180, Opaque).top, 72);
  EXPECT_EQ(FindInk(image, 0, 0, 320, 180, Opaque).bottom, 95);
  // The bar is inset 4 pixels from each side of the 320-wide tile, spanning columns 4..315.
  EXPECT_EQ(FindInk(image, 0, 0, 320, 180, Opaque).left, 4);
  EXPECT_EQ(FindInk(image, 0, 0, 320, 180, Opaque).right, 315);
  EXPECT_EQ(At(image, 6, 80)[3], 209);
  EXPECT_EQ(FindInk(image, 320, 180, 640, 360, Opaque).top, 316);
  // Gold ink appears only in the second label, the one whose last field is true.
  auto gold_ink = [](const Bgra8& p) { return p[3] > 200 && p[2] > 180 && p[0] < 120; };
  EXPECT_TRUE(FindInk(image, 320, 180, 640, 360, gold_ink).Any());
  EXPECT_FALSE(FindInk(image, 0, 0, 320, 180, gold_ink).Any());
}

TEST_F(TextOverlayTest, UnwrappedLabelIsNeitherEllipsizedNorClipped) {
  TextImage image = Canvas(600, 100);
  overlay_->RasterLabels(image, 600, 100,
                         std::vector<MvLabel>{{200, 0, 200, 100, "A rather long camera name for a tile", false}});
  const Ink ink = FindInk(image, 0, 0, 600, 100, White);
  ASSERT_TRUE(ink.Any());
  // The long text spills past the tile's columns 200..400 on both sides instead of being cut or
  // shortened.
  EXPECT_LT(ink.left, 200);
  EXPECT_GT(ink.right, 400);
  EXPECT_NEAR(ink.left - 200, 400 - ink.right, 3);  // centred on the bar
}

TEST_F(TextOverlayTest, SlateBackgroundBarAndText) {
  TextImage image = Canvas(640, 360);
  overlay_->RasterSlate(image, 640, 360);
  EXPECT_EQ(At(image, 2, 2), Bytes(0.08, 0.08, 0.1));
  // A gold bar covers the bottom ten rows, 350..359.
  for (int y = 350; y < 360; ++y) EXPECT_EQ(At(image, 320, y), kGoldPx);
  // 64-pixel "NO SIGNAL": capitals about 48 pixels of ink (a point size would give 64).
  const Ink english = FindInk(image, 0, int(0.18 * 360), 640, int(0.55 * 360), White);
  ASSERT_TRUE(english.Any());
  EXPECT_GE(english.Height(), 44);
  EXPECT_LE(english.Height(), 52);
  EXPECT_NEAR(english.left, 639 - english.right, 6);
  auto grey = [](const Bgra8& p) { return p[2] > 150 && p[2] < 200 && p[0] > 150; };
  const Ink arabic = FindInk(image, 0, int(0.55 * 360), 640, 350, grey);
  ASSERT_TRUE(arabic.Any());
  EXPECT_NEAR(arabic.left, 639 - arabic.right, 4);
}

TEST_F(TextOverlayTest, InvalidTextIsRepairedNotRefused) {
  TextImage image = Canvas(300, 84);
  // The explicit length 9 keeps the embedded NUL and the bytes after it. The malformed sequence is
  // still drawn instead of rejected.
  overlay_->RasterClock(image, 300, 84, std::string("12\xC3\x28:00\0x", 9));
  EXPECT_TRUE(FindInk(image, 0, 0, 300, 79, White).Any());
  EXPECT_GT(overlay_->MeasureTicker(std::string("\xFF\xFE", 2)), 0);
}

TEST_F(TextOverlayTest, UnsizedCanvasAndDisposedOverlayThrow) {
  TextImage unsized;
  // Drawing into an image that was never sized throws, as does resizing to a zero width.
  EXPECT_THROW(overlay_->RasterClock(unsized, 10, 10, "x"), std::invalid_argument);
  EXPECT_THROW(unsized.Resize(0, 5), std::invalid_argument);
  TextOverlay local;
  local.Dispose();
  // Dispose may be called twice; drawing after it throws std::logic_error.
  local.Dispose();
  TextImage image = Canvas(10, 10);
  EXPECT_THROW(local.RasterClock(image, 10, 10, "x"), std::logic_error);
}

// GL: an overlay made on one thread (drawing the slate there) draws the clock on another; the
// texture holds B, G, R, A bytes with row 0 on top and samples as R, G, B, A.
TEST(TextOverlayUploadTest, DrawsOnAnotherThreadIntoSwizzledTextures) {
  auto device = testing::HeadlessDevice();
  std::unique_ptr<TextOverlay> overlay;
  testing::OnNewContext(*device, [&] {
    overlay = std::make_unique<TextOverlay>();
    auto slate = TextOverlay::CreateTexture(640, 360);
    overlay->DrawSlate(slate, 640, 360);
    const auto bytes = testing::ReadBack(slate, GL_RGBA);
    ASSERT_EQ(bytes.size(), 640u * 360 * 4);
    // The last four bytes are the bottom-right pixel, which lies on the gold bar because row 0 is
    // at the top.
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0x5A, 0xB4, 0xD9, 0xFF}));
  });
  testing::OnNewContext(*device, [&] {
    auto clock = TextOverlay::CreateTexture(300, 84);
    overlay->DrawClock(clock, 300, 84, "00:00:01");
    const auto bytes = testing::ReadBack(clock, GL_RGBA);
    ASSERT_EQ(bytes.size(), 300u * 84 * 4);
    // Byte 3 is the alpha of pixel (0, 0).
    EXPECT_EQ(bytes[3], 0);                                    // top-left corner, outside the radius
    const size_t bottom = (83u * 300 + 150) * 4;              // gold bar along the bottom
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + bottom, bytes.begin() + bottom + 4),
              (std::vector<uint8_t>{0x5A, 0xB4, 0xD9, 0xFF}));
    // Sampled through a shader the swizzle turns the bytes into R, G, B, A.
    GpuScaler scaler(*device, 300, 84);
    scaler.Scale(clock);
    const auto sampled = testing::ReadBack(scaler.Output(), GL_RGBA);
    ASSERT_EQ(sampled.size(), 300u * 84 * 4);
    EXPECT_EQ(std::vector<uint8_t>(sampled.begin() + bottom, sampled.begin() + bottom + 4),
              (std::vector<uint8_t>{0xD9, 0xB4, 0x5A, 0xFF}));
  });
}

}  // namespace
}  // namespace brenic::engine::render
