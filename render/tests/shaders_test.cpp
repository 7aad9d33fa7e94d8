/*
 * Checks the Shaders pixel programs by drawing them on a headless GPU device and reading the
 * pixels back. The tests cover the YCbCr matrices against the standard equations, agreement
 * between planar and packed YUV input, row order, transition kinds, chroma key, picture
 * adjustments and building each program only once. One device and one Shaders set are made for the
 * whole suite and shared by TransitionTest and KeyAdjustTest through the inherited statics. Every
 * check goes through Draw, which fills a DrawCB, renders into a fresh cleared target and returns
 * its pixels.
 */
#include "render/shaders.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>

#include "platform/gl/gpu_error.h"
#include "render/shader_texts.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

using platform::gl::GlFramebuffer;
using platform::gl::GlTexture;
using Rgba = std::array<int, 4>;

// Transition kinds and directions as the switcher numbers them.
enum Kind { kFade = 1, kDip, kWipe, kSlide, kPush, kZoom, kSweep };
// The number is passed to the transition program as a float in prm[2]; zoom reads kIn and kOut.
enum Dir { kLeft = 0, kRight, kUp, kDown, kIn, kOut };

class ShadersTest : public ::testing::Test {
 protected:
  // The suite shares one device and one Shaders set; they are released from their owners here and
  // deleted in reverse order at teardown.
  static void SetUpTestSuite() {
    device_ = testing::HeadlessDevice().release();
    shaders_ = new Shaders(*device_);
  }
  static void TearDownTestSuite() {
    delete shaders_;
    delete device_;
  }

  // Draws program over a w × h RGBA8 target cleared to transparent black; returns its pixels.
  static std::vector<uint8_t> Draw(GLuint program, const DrawCB& cb, int w, int h, GLuint t0 = 0, GLuint t1 = 0) {
    // A new target for every call, bound before the clear so that the clear and the draw both land
    // on it. It is destroyed on return, after the read-back has copied its pixels.
    GlTexture target(GL_RGBA8, w, h);
    GlFramebuffer fbo(target);
    fbo.Bind();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // Set before every draw, so each test starts from the same state.
    Shaders::SetOpaque();
    shaders_->Draw(program, cb, t0, t1);
    return testing::ReadBack(target, GL_RGBA);
  }
  // Row-major with 4 bytes per pixel; the pixel is returned with its alpha.
  static Rgba Px(const std::vector<uint8_t>& img, int w, int x, int y) {
    const size_t i = static_cast<size_t>((y * w + x) * 4);
    return {img[i], img[i + 1], img[i + 2], img[i + 3]};
  }
  // Compares all four channels, alpha included, and reports the whole pixel on any mismatch.
  static void ExpectNear(const Rgba& got, const Rgba& want, int tolerance, const std::string& what) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(got[c], want[c], tolerance) << what << " channel " << c << " got " << got[0] << "," << got[1] << ","
                                              << got[2] << "," << got[3];
    }
  }

  static GpuDevice* device_;
  static Shaders* shaders_;
};
GpuDevice* ShadersTest::device_ = nullptr;
Shaders* ShadersTest::shaders_ = nullptr;

// Matrix fills the rows r0..r2 and the offsets off; here its result is false for limited range and
// true for full. The 1.164 is 255/219, and 1.793 is 2 * (1 - 0.2126) * 255/224. Full range has no
// luma offset and a unit luma gain.
TEST(ShaderMatrixTest, Bt709LimitedMatchesThePublishedCoefficients) {
  DrawCB cb;
  EXPECT_FALSE(Shaders::Matrix(ColorMatrix::Bt709, false, cb));
  const float expected[3][3] = {{1.164f, 0.0f, 1.793f}, {1.164f, -0.213f, -0.533f}, {1.164f, 2.112f, 0.0f}};
  const float* rows[3] = {cb.r0, cb.r1, cb.r2};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rows[r][c], expected[r][c], 0.001) << r << "," << c;
  }
  EXPECT_NEAR(cb.off[0], 16.0 / 255, 1e-7);
  EXPECT_NEAR(cb.off[1], 128.0 / 255, 1e-7);
  EXPECT_TRUE(Shaders::Matrix(ColorMatrix::Bt601, true, cb));
  EXPECT_FLOAT_EQ(cb.r0[0], 1.0f);
  EXPECT_NEAR(cb.r0[2], 1.402, 1e-6);
  EXPECT_EQ(cb.off[0], 0.0f);
}

TEST_F(ShadersTest, YCbCrConversionAgainstTheStandards) {
  struct Colour { const char* name; double r, g, b; };
  const Colour colours[] = {{"black", 0, 0, 0},        {"white", 1, 1, 1},          {"grey75", .75, .75, .75},
                            {"yellow75", .75, .75, 0}, {"cyan75", 0, .75, .75},     {"green75", 0, .75, 0},
                            {"magenta75", .75, 0, .75}, {"red75", .75, 0, 0},       {"blue75", 0, 0, .75}};
  for (ColorMatrix matrix : {ColorMatrix::Bt709, ColorMatrix::Bt601}) {
    for (bool full : {false, true}) {
      // Kr and Kb of each standard; Kg is 1 - Kr - Kb.
      const double kr = matrix == ColorMatrix::Bt709 ? 0.2126 : 0.299;
      const double kb = matrix == ColorMatrix::Bt709 ? 0.0722 : 0.114;
      for (const auto& c : colours) {
        // The standard's forward equations, quantised to bytes as a source would deliver them.
        const double y = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
        const double cb = (c.b - y) / (2 * (1 - kb));
        const double cr = (c.r - y) / (2 * (1 - kr));
        // Rounds to the nearest byte after clamping to 0..255.
        auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
        const uint8_t yb = full ? byte(255 * y) : byte(16 + 219 * y);
        const uint8_t cbb = full ? byte(128 + 255 * cb) : byte(128 + 224 * cb);
        const uint8_t crb = full ? byte(128 + 255 * cr) : byte(128 + 224 * cr);
        // An NV12 layout: a 2 × 2 luma plane and a single chroma pair covering the whole picture.
        GlTexture luma = testing::MakeTexture(GL_R8, GL_RED, 2, 2, {yb, yb, yb, yb});
        GlTexture chroma = testing::MakeTexture(GL_RG8, GL_RG, 1, 1, {cbb, crb});
        DrawCB draw;
        Shaders::Matrix(matrix, full, draw);
        auto img = Draw(shaders_->PSNV12(), draw, 2, 2, luma.Name(), chroma.Name());
        const std::string what = std::string(c.name) + (matrix == ColorMatrix::Bt709 ? " 709" : " 601") +
                                 (full ? " full" : " limited");
        // Byte quantisation of Y, Cb, Cr costs up to about 1.5/255 per channel.
        ExpectNear(Px(img, 2, 1, 1), {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)),
                                      int(std::lround(c.b * 255)), 255}, 2, what);
        // Black and white sit at the ends of the range and must map to exactly 0 and 255, with no
        // tolerance.
        if (c.name == std::string("black") || c.name == std::string("white")) {
          const int v = c.r > 0 ? 255 : 0;
          ExpectNear(Px(img, 2, 0, 0), {v, v, v, 255}, 0, what + " exact");
        }
      }
    }
  }
}

// Both packed textures are 2 × 2, because each RGBA texel carries two pixels of one row. The NV12
// chroma plane is 2 × 1 with the same pair twice.
TEST_F(ShadersTest, PackedAndPlanarFormatsGiveTheSameRgb) {
  // 4 × 2 frame: every pixel its own Y, one chroma pair for the whole frame.
  const uint8_t cb = 100, cr = 170;
  const uint8_t y[8] = {30, 60, 90, 120, 150, 180, 210, 235};
  std::vector<uint8_t> luma(y, y + 8), chroma = {cb, cr, cb, cr}, yuy2, uyvy;
  // Packs one pixel pair per texel; e.g. i = 0 gives YUY2 {30, 100, 60, 170} and UYVY {100, 30,
  // 170, 60}.
  for (int i = 0; i < 8; i += 2) {
    yuy2.insert(yuy2.end(), {y[i], cb, y[i + 1], cr});
    uyvy.insert(uyvy.end(), {cb, y[i], cr, y[i + 1]});
  }
  GlTexture luma_tex = testing::MakeTexture(GL_R8, GL_RED, 4, 2, luma);
  GlTexture chroma_tex = testing::MakeTexture(GL_RG8, GL_RG, 2, 1, chroma);
  GlTexture yuy2_tex = testing::MakeTexture(GL_RGBA8, GL_RGBA, 2, 2, yuy2);
  GlTexture uyvy_tex = testing::MakeTexture(GL_RGBA8, GL_RGBA, 2, 2, uyvy);
  DrawCB draw;
  Shaders::Matrix(ColorMatrix::Bt709, false, draw);
  auto nv12 = Draw(shaders_->PSNV12(), draw, 4, 2, luma_tex.Name(), chroma_tex.Name());
  auto from_yuy2 = Draw(shaders_->PSYUY2(), draw, 4, 2, yuy2_tex.Name());
  auto from_uyvy = Draw(shaders_->PSUYVY(), draw, 4, 2, uyvy_tex.Name());
  // Pixel i lies at (i % 4, i / 4); the packed results must match NV12 within 1.
  for (int i = 0; i < 8; ++i) {
    ExpectNear(Px(from_yuy2, 4, i % 4, i / 4), Px(nv12, 4, i % 4, i / 4), 1, "yuy2 pixel " + std::to_string(i));
    ExpectNear(Px(from_uyvy, 4, i % 4, i / 4), Px(nv12, 4, i % 4, i / 4), 1, "uyvy pixel " + std::to_string(i));
  }
  // Luma rises along each row: the odd pixel takes the second Y of its pair.
  for (int x = 1; x < 4; ++x) EXPECT_GT(Px(from_yuy2, 4, x, 0)[1], Px(from_yuy2, 4, x - 1, 0)[1]) << x;
}

// A picture uploaded with row 0 first must come back with row 0 first after drawing and reading
// back.
TEST_F(ShadersTest, TopRowStaysTopThroughUploadDrawAndReadback) {
  // 2 × 2: top row red, bottom row blue.
  GlTexture picture = testing::MakeTexture(GL_RGBA8, GL_RGBA, 2, 2,
                                           {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255});
  DrawCB draw;
  draw.prm[0] = 1;
  auto img = Draw(shaders_->PSTex(), draw, 2, 2, picture.Name());
  ExpectNear(Px(img, 2, 0, 0), {255, 0, 0, 255}, 0, "row 0");
  ExpectNear(Px(img, 2, 1, 1), {0, 0, 255, 255}, 0, "row 1");
  // dst y runs up: the upper half of NDC is the top rows.
  DrawCB fill;
  fill.dst[1] = 1;
  fill.dst[3] = 0;
  // For the fill program, prm holds the colour, so this is opaque red.
  fill.prm[0] = fill.prm[3] = 1;
  img = Draw(shaders_->PSFill(), fill, 2, 2);
  ExpectNear(Px(img, 2, 0, 0), {255, 0, 0, 255}, 0, "filled top");
  // Only the top row is filled; the bottom row keeps the transparent black of the clear.
  ExpectNear(Px(img, 2, 0, 1), {0, 0, 0, 0}, 0, "untouched bottom");
}

// Each colour is dim and none is black, so the gold sweep band and any uncovered black area both
// stand out.
class TransitionTest : public ShadersTest {
 protected:
  static constexpr int kSize = 16;
  // Old picture: four quadrants; new picture: one colour. None of them black.
  static constexpr Rgba kTL{51, 0, 0, 255}, kTR{0, 51, 0, 255}, kBL{0, 0, 51, 255}, kBR{51, 51, 0, 255};
  static constexpr Rgba kNew{0, 51, 153, 255};

  // Both textures are remade for every test, with rows below kSize / 2 forming the top quadrants.
  void SetUp() override {
    std::vector<uint8_t> old_px, new_px;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const Rgba& q = y < kSize / 2 ? (x < kSize / 2 ? kTL : kTR) : (x < kSize / 2 ? kBL : kBR);
        for (int c = 0; c < 4; ++c) old_px.push_back(static_cast<uint8_t>(q[c]));
        for (int c = 0; c < 4; ++c) new_px.push_back(static_cast<uint8_t>(kNew[c]));
      }
    }
    old_ = testing::MakeTexture(GL_RGBA8, GL_RGBA, kSize, kSize, old_px);
    new_ = testing::MakeTexture(GL_RGBA8, GL_RGBA, kSize, kSize, new_px);
  }
  // prm carries progress, kind and direction; r0 carries the dip colour scaled to 0..1. The old
  // picture is t0 and the new picture is t1.
  std::vector<uint8_t> Run(Kind kind, Dir dir, float p, Rgba dip = {0, 0, 0, 255}) {
    DrawCB cb;
    cb.prm[0] = p;
    cb.prm[1] = static_cast<float>(kind);
    cb.prm[2] = static_cast<float>(dir);
    for (int c = 0; c < 3; ++c) cb.r0[c] = dip[c] / 255.0f;
    return Draw(shaders_->PSTrans(), cb, kSize, kSize, old_.Name(), new_.Name());
  }
  // Quadrant centres: (qx, qy) in {0, 1}.
  static Rgba Quadrant(const std::vector<uint8_t>& img, int qx, int qy) {
    // Samples the quadrant's centre, e.g. (1, 0) reads pixel (12, 4).
    return Px(img, kSize, qx * kSize / 2 + kSize / 4, qy * kSize / 2 + kSize / 4);
  }
  static Rgba OldQuadrant(int qx, int qy) { return qy == 0 ? (qx == 0 ? kTL : kTR) : (qx == 0 ? kBL : kBR); }

  GlTexture old_, new_;
};

// At p = 0 every listed kind must show only the old picture, and at p = 1 only the new one; zoom
// is also tried with kLeft.
TEST_F(TransitionTest, EndsShowOnlyOldThenOnlyNew) {
  const std::pair<Kind, std::vector<Dir>> table[] = {
      {kFade, {kLeft}}, {kDip, {kLeft}}, {kWipe, {kLeft, kRight, kUp, kDown}}, {kSlide, {kLeft, kRight, kUp, kDown}},
      {kPush, {kLeft, kRight, kUp, kDown}}, {kZoom, {kIn, kOut, kLeft}}, {kSweep, {kLeft, kRight, kUp, kDown}},
  };
  for (const auto& [kind, dirs] : table) {
    for (Dir dir : dirs) {
      const std::string what = "kind " + std::to_string(kind) + " dir " + std::to_string(dir);
      auto at0 = Run(kind, dir, 0);
      auto at1 = Run(kind, dir, 1);
      for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
          // Quadrant seams blend under linear filtering; compare away from them.
          if (x == kSize / 2 - 1 || x == kSize / 2 || y == kSize / 2 - 1 || y == kSize / 2) continue;
          ExpectNear(Px(at0, kSize, x, y), OldQuadrant(x >= kSize / 2, y >= kSize / 2), 1, what + " p=0");
          ExpectNear(Px(at1, kSize, x, y), kNew, 1, what + " p=1");
        }
      }
    }
  }
}

// At p = 0.5, wipe, slide and push each cover half the picture.
TEST_F(TransitionTest, HalfwayMovesShowTheNewPictureOppositeTheTravel) {
  struct Case { Dir dir; int vx, vy; };
  const Case dirs[] = {{kLeft, -1, 0}, {kRight, 1, 0}, {kUp, 0, -1}, {kDown, 0, 1}};
  for (Kind kind : {kWipe, kSlide, kPush}) {
    for (const auto& d : dirs) {
      auto img = Run(kind, d.dir, 0.5f);
      for (int qy = 0; qy < 2; ++qy) {
        for (int qx = 0; qx < 2; ++qx) {
          const std::string what = "kind " + std::to_string(kind) + " dir " + std::to_string(d.dir) + " quadrant " +
                                   std::to_string(qx) + "," + std::to_string(qy);
          // Side along the travel keeps the old picture; the opposite side shows the new one.
          const int along = d.vx != 0 ? (d.vx > 0 ? qx : 1 - qx) : (d.vy > 0 ? qy : 1 - qy);
          if (along == 0) {
            ExpectNear(Quadrant(img, qx, qy), kNew, 1, what + " new");
          } else if (kind == kPush) {  // the old picture moved along the travel by half
            ExpectNear(Quadrant(img, qx, qy), OldQuadrant(qx - d.vx, qy - d.vy), 1, what + " pushed");
          } else {
            ExpectNear(Quadrant(img, qx, qy), OldQuadrant(qx, qy), 1, what + " old in place");
          }
        }
      }
    }
  }
}

// Sweep shows its band only at mid-progress. A dip at p = 0.5 shows only the dip colour. Zoom
// treats kLeft the same as kIn and never leaves black pixels.
TEST_F(TransitionTest, SweepBandOnlyMidwayDipAndZoom) {
  auto has_band = [](const std::vector<uint8_t>& img) {
    for (size_t i = 0; i < img.size(); i += 4) {
      if (img[i] > 100 && img[i + 1] > 80) return true;  // gold: far brighter than either picture
    }
    return false;
  };
  for (Dir dir : {kLeft, kRight, kUp, kDown}) {
    EXPECT_FALSE(has_band(Run(kSweep, dir, 0))) << dir;
    EXPECT_TRUE(has_band(Run(kSweep, dir, 0.5f))) << dir;
    EXPECT_FALSE(has_band(Run(kSweep, dir, 1))) << dir;
  }
  const Rgba dip{200, 10, 30, 255};
  auto dipped = Run(kDip, kLeft, 0.5f, dip);
  for (int qy = 0; qy < 2; ++qy) {
    for (int qx = 0; qx < 2; ++qx) ExpectNear(Quadrant(dipped, qx, qy), dip, 1, "dip midway");
  }
  // Compares the two results byte for byte.
  EXPECT_EQ(Run(kZoom, kLeft, 0.5f), Run(kZoom, kIn, 0.5f));
  for (Dir dir : {kIn, kOut}) {
    for (float p : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
      auto img = Run(kZoom, dir, p);
      for (size_t i = 0; i < img.size(); i += 4) {
        // Neither picture contains black, so any black pixel means part of the target was not
        // covered.
        ASSERT_FALSE(img[i] == 0 && img[i + 1] == 0 && img[i + 2] == 0) << "black in zoom " << dir << " at " << p;
      }
    }
  }
}

class KeyAdjustTest : public ShadersTest {
 protected:
  // Cb and Cr of an RGB colour from the BT.709 equations, offset by 0.5; e.g. -0.1146 is -0.2126 /
  // (2 * 0.9278).
  static std::array<double, 2> CbCr(double r, double g, double b) {
    return {-0.1146 * r - 0.3854 * g + 0.5 * b + 0.5, 0.5 * r - 0.4542 * g - 0.0458 * b + 0.5};
  }
  // Only the opacity is set; every adjustment stays at zero.
  static DrawCB Neutral() {
    DrawCB cb;
    cb.prm[0] = 1;  // opacity
    return cb;
  }
};

TEST_F(KeyAdjustTest, ChromaKeyAlpha) {
  // Pixels: key green, a far magenta, and a green just outside the similarity radius.
  GlTexture picture = testing::MakeTexture(GL_RGBA8, GL_RGBA, 3, 1, {0, 255, 0, 255, 255, 0, 255, 255, 40, 220, 40, 255});
  const auto key = CbCr(0, 1, 0);
  const auto near = CbCr(40 / 255.0, 220 / 255.0, 40 / 255.0);
  const double near_distance = std::hypot(near[0] - key[0], near[1] - key[1]);
  for (float smoothness : {0.0f, 0.3f}) {
    DrawCB cb = Neutral();
    cb.r2[0] = static_cast<float>(key[0]);
    cb.r2[1] = static_cast<float>(key[1]);
    // The similarity is set 0.01 below the near green's distance from the key, so that pixel falls
    // just outside the keyed radius.
    cb.r2[2] = static_cast<float>(near_distance - 0.01);  // similarity
    cb.r2[3] = smoothness;
    cb.off[0] = 0.1f;  // spill
    auto img = Draw(shaders_->PSKey(), cb, 3, 1, picture.Name());
    // The key colour becomes fully transparent, with zero colour because the output is
    // premultiplied.
    ExpectNear(Px(img, 3, 0, 0), {0, 0, 0, 0}, 0, "key colour");
    ExpectNear(Px(img, 3, 1, 0), {255, 0, 255, 255}, 1, "distant colour");
    const Rgba edge = Px(img, 3, 2, 0);
    // With no smoothness the near green stays opaque; with 0.3 it is nearly transparent.
    if (smoothness == 0) {
      EXPECT_EQ(edge[3], 255) << "hard edge";
    } else {
      EXPECT_LT(edge[3], 20) << "soft edge";
    }
    for (int x = 0; x < 3; ++x) {
      // With premultiplied output, no colour channel can exceed alpha.
      for (int c = 0; c < 3; ++c) EXPECT_LE(Px(img, 3, x, 0)[c], Px(img, 3, x, 0)[3]) << "premultiplied";
    }
  }
}

TEST_F(KeyAdjustTest, Adjustments) {
  // A flat left half and an edge on the right: 4 × 1, mid grey, grey, white, black.
  GlTexture picture =
      testing::MakeTexture(GL_RGBA8, GL_RGBA, 4, 1, {100, 150, 50, 255, 100, 150, 50, 255, 255, 255, 255, 255, 0, 0, 0, 255});
  auto identity = Draw(shaders_->PSAdj(), Neutral(), 4, 1, picture.Name());
  ExpectNear(Px(identity, 4, 0, 0), {100, 150, 50, 255}, 1, "neutral");
  ExpectNear(Px(identity, 4, 3, 0), {0, 0, 0, 255}, 1, "neutral");

  DrawCB flat = Neutral();
  flat.r1[0] = 0.2f;   // brightness
  flat.r1[1] = -1.0f;  // contrast
  auto grey = Draw(shaders_->PSAdj(), flat, 4, 1, picture.Name());
  // Contrast -1 removes all variation: each pixel becomes the same grey, 153, whatever its input.
  for (int x = 0; x < 4; ++x) ExpectNear(Px(grey, 4, x, 0), {153, 153, 153, 255}, 1, "contrast -1");

  DrawCB desaturate = Neutral();
  desaturate.r1[2] = -1.0f;
  auto mono = Draw(shaders_->PSAdj(), desaturate, 4, 1, picture.Name());
  // BT.709 luma of (100, 150, 50): 21.26 + 107.28 + 3.61 = 132.15, i.e. 132.
  const int luma = static_cast<int>(std::lround((0.2126 * 100 + 0.7152 * 150 + 0.0722 * 50)));
  ExpectNear(Px(mono, 4, 0, 0), {luma, luma, luma, 255}, 1, "saturation -1");

  DrawCB sharp = Neutral();
  sharp.prm[1] = 1.0f;
  auto sharpened = Draw(shaders_->PSAdj(), sharp, 4, 1, picture.Name());
  // Pixel 0 lies among equal neighbours, so sharpening leaves it unchanged; pixel 1 borders the
  // white pixel, so it must change.
  ExpectNear(Px(sharpened, 4, 0, 0), {100, 150, 50, 255}, 1, "flat field unchanged");
  EXPECT_NE(Px(sharpened, 4, 1, 0), Px(identity, 4, 1, 0)) << "edge sharpened";
}

// After the suite's Shaders set is made, the device reports 9 builds.
TEST_F(ShadersTest, ProgramsBuiltOncePerGroup) {
  const uint64_t builds = device_->Programs().Builds();
  EXPECT_EQ(builds, 9u);
  std::vector<uint8_t> img;
  // A second Shaders set on another context must reuse the device's programs, so the build count
  // stays the same, and it must still draw: the red fill reads back 255.
  testing::OnNewContext(*device_, [&] {
    Shaders second(*device_);
    DrawCB fill;
    fill.prm[0] = fill.prm[3] = 1;
    GlTexture target(GL_RGBA8, 1, 1);
    GlFramebuffer fbo(target);
    fbo.Bind();
    second.Draw(second.PSFill(), fill);
    img = testing::ReadBack(target, GL_RGBA);
  });
  EXPECT_EQ(device_->Programs().Builds(), builds);
  ASSERT_EQ(img.size(), 4u);
  EXPECT_EQ(img[0], 255);

  try {
    // A source that fails to compile throws GpuError; its text names the file and the stage as
    // compositor.glsl(VS), along with the offending identifier.
    platform::gl::GlProgram::Build("compositor.glsl", "void main() { undefined_name = 1; }", "", "VS", "PSKey");
    ADD_FAILURE() << "no throw";
  } catch (const platform::gl::GpuError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("compositor.glsl(VS)"), std::string::npos) << text;
    EXPECT_NE(text.find("undefined_name"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace brenic::engine::render
