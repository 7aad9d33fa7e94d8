/*
 * Tests the per-input adjustments. InputAdjust::Clamped limits each setting to its range, and
 * IsNone and NeedsColour say whether any change or a colour change is set. Uv maps the layer crop,
 * side crops, zoom, pan and flips to texture coordinates. The ChromaKey tests check the key
 * colour's Cb and Cr and the key's own clamping.
 */
#include "core/input_adjust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/chroma_key.h"
#include "core/rect_n.h"
#include "core/tests/test_numbers.h"

namespace brenic::engine {
namespace {

using testing_numbers::kNaN;

TEST(InputAdjustTest, ClampedKeepsRangesAndTurnsUnsetZoomIntoOne) {
  InputAdjust in;
  in.Zoom = 0;
  in.CropL = 0.6f;
  in.Brightness = -3;
  in.Contrast = 5;
  in.Saturation = kNaN;
  in.Sharpness = -1;
  in.PanX = 2;
  in.PanY = -2;
  in.CropT = -0.1f;
  // Traced: CropL 0.6 becomes 0.45, Brightness -3 becomes -1, Contrast 5 becomes 1, Sharpness -1
  // becomes 0, pans of 2 and -2 become 1 and -1, and CropT -0.1 becomes 0.
  const InputAdjust out = in.Clamped();
  EXPECT_EQ(out.Zoom, 1);
  EXPECT_EQ(out.CropL, 0.45f);
  EXPECT_EQ(out.Brightness, -1);
  EXPECT_EQ(out.Contrast, 1);
  // NaN passes through Clamped unchanged.
  EXPECT_TRUE(std::isnan(out.Saturation));
  EXPECT_EQ(out.Sharpness, 0);
  EXPECT_EQ(out.PanX, 1);
  EXPECT_EQ(out.PanY, -1);
  EXPECT_EQ(out.CropT, 0);

  // Zoom values below 1, zero and negatives included, become 1; values above 4 become 4.
  const struct { float in, out; } zooms[] = {{0, 1}, {0.5f, 1}, {-2, 1}, {2.5f, 2.5f}, {9, 4}};
  for (const auto& z : zooms) {
    InputAdjust a;
    a.Zoom = z.in;
    EXPECT_EQ(a.Clamped().Zoom, z.out) << z.in;
  }
}

TEST(InputAdjustTest, NoneAndColourFlags) {
  EXPECT_TRUE(InputAdjust{}.IsNone());
  EXPECT_FALSE(InputAdjust{}.NeedsColour());
  const struct {
    void (*change)(InputAdjust&);
    bool none, colour;
  } cases[] = {
      {[](InputAdjust& a) { a.FlipH = true; }, false, false},
      {[](InputAdjust& a) { a.Zoom = 2; }, false, false},
      {[](InputAdjust& a) { a.CropB = 0.1f; }, false, false},
      {[](InputAdjust& a) { a.Brightness = 0.2f; }, false, true},
      {[](InputAdjust& a) { a.Sharpness = 0.5f; }, false, true},
      {[](InputAdjust& a) { a.Contrast = kNaN; }, false, true},
      {[](InputAdjust& a) { a.Brightness = -0.0f; }, true, false},
  };
  // Flip, zoom and crop make IsNone false but not NeedsColour; brightness, sharpness and a NaN
  // contrast set both. -0.0 compares equal to 0, so it still counts as no change.
  for (size_t i = 0; i < std::size(cases); ++i) {
    InputAdjust a;
    cases[i].change(a);
    EXPECT_EQ(a.IsNone(), cases[i].none) << i;
    EXPECT_EQ(a.NeedsColour(), cases[i].colour) << i;
  }
}

TEST(InputAdjustTest, UvAppliesCropZoomPanAndFlips) {
  const RectN full{0, 0, 1, 1};
  const auto with = [](auto change) {
    InputAdjust a;
    change(a);
    return a;
  };
  const struct {
    const char* what;
    InputAdjust adjust;
    RectN crop;
    InputAdjust::UvRect uv;
  } cases[] = {
      {"neutral", {}, full, {0, 0, 1, 1}},
      {"zoom 2 panned right", with([](InputAdjust& a) { a.Zoom = 2, a.PanX = 1; }), full, {0.5f, 0.25f, 1, 0.75f}},
      {"zoom 2 panned up-left",
       with([](InputAdjust& a) { a.Zoom = 2, a.PanX = -1, a.PanY = -1; }),
       full,
       {0, 0, 0.5f, 0.5f}},
      {"zoom 0 counts as 1", with([](InputAdjust& a) { a.Zoom = 0, a.PanX = 1; }), full, {0, 0, 1, 1}},
      {"negative zoom counts as 1", with([](InputAdjust& a) { a.Zoom = -3; }), full, {0, 0, 1, 1}},
      {"flip h", with([](InputAdjust& a) { a.FlipH = true; }), full, {1, 0, 0, 1}},
      {"flip v", with([](InputAdjust& a) { a.FlipV = true; }), full, {0, 1, 1, 0}},
      {"layer crop only", {}, {0.25f, 0, 0.5f, 1}, {0.25f, 0, 0.75f, 1}},
      // side crops 0.1 | 0.3 leave 0.6 of the width; the layer's middle half of that is 0.25..0.55
      {"crop inside layer crop",
       with([](InputAdjust& a) { a.CropL = 0.1f, a.CropR = 0.3f, a.CropT = 0.2f; }),
       {0.25f, 0, 0.5f, 1},
       {0.25f, 0.2f, 0.55f, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The layer crop is applied first, and the adjustment's crop, zoom and pan act inside it.
    const InputAdjust::UvRect uv = c.adjust.Uv(c.crop);
    EXPECT_NEAR(uv.ULeft, c.uv.ULeft, 1e-6);
    EXPECT_NEAR(uv.VTop, c.uv.VTop, 1e-6);
    EXPECT_NEAR(uv.URight, c.uv.URight, 1e-6);
    EXPECT_NEAR(uv.VBottom, c.uv.VBottom, 1e-6);
  }
}

TEST(ChromaKeyTest, KeyCbCrAndClamped) {
  ChromaKey green;
  green.R = 0, green.G = 1, green.B = 0;
  const auto [cb, cr] = green.KeyCbCr();
  EXPECT_NEAR(cb, 0.1146, 1e-6);
  EXPECT_NEAR(cr, 0.0458, 1e-6);

  ChromaKey k;
  k.On = true;
  // Clamped limits key colours to 0..1, Similarity to at least 0.001 and Smoothness to at most 1.
  // NaN passes through, and On and Bg stay as they were.
  k.R = -1, k.G = kNaN, k.B = 2;
  k.Similarity = 0, k.Smoothness = 5, k.Spill = kNaN;
  k.Bg = KeyBackground::Image;
  k.BgR = 1.5f, k.BgG = 0.25f, k.BgB = -0.5f;
  const ChromaKey c = k.Clamped();
  EXPECT_TRUE(c.On);
  EXPECT_EQ(c.Bg, KeyBackground::Image);
  EXPECT_EQ(c.R, 0);
  EXPECT_TRUE(std::isnan(c.G));
  EXPECT_EQ(c.B, 1);
  EXPECT_EQ(c.Similarity, 0.001f);
  EXPECT_EQ(c.Smoothness, 1);
  EXPECT_TRUE(std::isnan(c.Spill));
  EXPECT_EQ(c.BgR, 1);
  EXPECT_EQ(c.BgG, 0.25f);
  EXPECT_EQ(c.BgB, 0);
  // Clamped leaves a default key unchanged.
  EXPECT_EQ(ChromaKey{}.Clamped(), ChromaKey{});
}

}  // namespace
}  // namespace brenic::engine
