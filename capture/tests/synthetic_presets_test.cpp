/*
 * Checks the preset catalogue of synthetic sources. It covers the fixed order of names across the
 * capture-card and webcam lists, lookup that ignores ASCII case but no other difference, defaults
 * kept for options a preset does not set, and the one-line Describe text, including how clock
 * error is rounded.
 */
#include "capture/synthetic_presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brenic::engine::capture {
namespace {

TEST(SyntheticPresetsTest, ListsInOrderAndFindIgnoresAsciiCase) {
  std::vector<std::string> names;
  for (const auto& p : SyntheticPresets::CaptureCards()) names.push_back(p.Name);
  for (const auto& p : SyntheticPresets::Webcams()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"hdmi-1080p59.94-yuy2", "hdmi-1080p50-nv12", "hdmi-1080p30-mjpeg",
                                             "hdmi-1080p29.97-nv12", "hdmi-720p60-mjpeg", "hdmi-1080p60-uyvy",
                                             "hdmi-4k30-nv12", "webcam-720p30-nv12", "webcam-720p-lowlight"}));

  // All upper case, yet it finds the lower-case preset.
  const auto* p = SyntheticPresets::Find("HDMI-720P60-MJPEG");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name, "hdmi-720p60-mjpeg");
  EXPECT_EQ(p->Options.Fps, (Rational{60, 1}));
  // An MJPEG preset keeps Nv12 as its pixel format; only its wire differs.
  EXPECT_EQ(p->Options.Pixel, PixelFormat::Nv12);
  EXPECT_EQ(p->Options.Wire, SyntheticWire::Mjpeg);
  EXPECT_EQ(p->Options.JitterMs, 2);
  // The empty name, a prefix, a trailing space and a bare family word all fail, so matching is
  // exact apart from case.
  for (const char* unknown : {"", "hdmi-720p60", "hdmi-720p60-mjpeg ", "webcam"})
    EXPECT_EQ(SyntheticPresets::Find(unknown), nullptr) << unknown;

  const auto* cam = SyntheticPresets::Find("Webcam-720p-LowLight");
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->Options.Matrix, ColorMatrix::Bt601);
  EXPECT_EQ(cam->Options.Fps, (Rational{15, 1}));
  EXPECT_EQ(cam->Options.JitterMs, 6);
  // Options a preset does not name keep their defaults.
  SyntheticOptions expected;
  expected.Width = 1280, expected.Height = 720, expected.Fps = {15, 1}, expected.Matrix = ColorMatrix::Bt601;
  expected.JitterMs = 6;
  // Comparing whole options shows that nothing else was set.
  EXPECT_EQ(cam->Options, expected);
  // This preset adds dropouts; the low-light webcam leaves them at their default.
  EXPECT_EQ(SyntheticPresets::Find("hdmi-1080p30-mjpeg")->Options.DropoutProbability, 0.002);
}

TEST(SyntheticPresetsTest, Describe) {
  // Find is dereferenced directly; each name used in the table exists in the catalogue.
  const auto preset = [](const char* name) { return SyntheticPresets::Find(name)->Options; };
  auto ppm = [](double v) {
    SyntheticOptions o;
    o.ClockPpm = v;
    return o;
  };
  const struct {
    SyntheticOptions options;
    const char* text;
  } cases[] = {
      {preset("hdmi-1080p30-mjpeg"), "MJPEG->Yuy2 1920x1080@30"},
      {preset("hdmi-1080p29.97-nv12"), "Nv12 1920x1080@29.97"},
      {preset("hdmi-1080p59.94-yuy2"), "Yuy2 1920x1080@59.94"},
      {ppm(150), "Nv12 1920x1080@30 +150ppm"},
      {ppm(-150), "Nv12 1920x1080@30 -150ppm"},
      {ppm(2.5), "Nv12 1920x1080@30 +2ppm"},   // half to even
      {ppm(-3.5), "Nv12 1920x1080@30 -4ppm"},
      {ppm(-0.3), "Nv12 1920x1080@30 +0ppm"},  // rounds to zero: the positive form
      {ppm(std::numeric_limits<double>::infinity()), "Nv12 1920x1080@30 Infinityppm"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.options.Describe(), c.text);
}

}  // namespace
}  // namespace brenic::engine::capture
