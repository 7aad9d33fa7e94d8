// Compositor tests: a 160 x 90 compositor (preview divisor 2) on a headless software device whose
// main context stays on the test thread, solid BGRA inputs through Upload and pixel probes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/frame_view.h"
#include "render/compositor.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render::testing {

using Rgb = std::array<int, 3>;

// The slate's background (0.08, 0.08, 0.1).
inline constexpr Rgb kSlate{20, 20, 26};

class CompositorFixture : public ::testing::Test {
 protected:
  static constexpr int kW = 160;
  static constexpr int kH = 90;

  static void SetUpTestSuite() { device_ = HeadlessDevice().release(); }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
  }
  void SetUp() override { comp_ = std::make_unique<Compositor>(*device_, kW, kH, 2); }
  void TearDown() override { comp_.reset(); }

  // BGRA bytes through the compositor's own upload; the input then has a picture.
  void Upload(int input, const std::vector<uint8_t>& bgra, int w, int h) {
    FrameView view;
    view.Data = bgra.data();
    view.Format.Width = w;
    view.Format.Height = h;
    view.Format.Pixel = PixelFormat::Bgra;
    view.Format.Fps = Rational{30, 1};
    comp_->Upload(input, view);
    comp_->InputHasPicture[input] = true;
  }
  void Solid(int input, Rgb c, int w = 16, int h = 16) {
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) {
      px.insert(px.end(), {uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0]), 255});
    }
    Upload(input, px, w, h);
  }
  // Left half one colour, right half the other.
  void Split(int input, Rgb left, Rgb right) {
    std::vector<uint8_t> px;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const Rgb& c = x < 8 ? left : right;
        px.insert(px.end(), {uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0]), 255});
      }
    }
    Upload(input, px, 16, 16);
  }
  // A green field with a red square in its middle half.
  void GreenWithRedSquare(int input) {
    std::vector<uint8_t> px;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const bool square = x >= 4 && x < 12 && y >= 4 && y < 12;
        px.insert(px.end(), {0, uint8_t(square ? 0 : 255), uint8_t(square ? 255 : 0), 255});
      }
    }
    Upload(input, px, 16, 16);
  }

  // The scene as program (no transition, no preview); the program target's RGBA pixels.
  std::vector<uint8_t> Program(const Scene& scene) {
    SwitcherFrame frame;
    frame.Program = std::make_shared<Scene>(scene);
    comp_->Render(frame, false);
    return ReadBack(comp_->ProgramTexture(), GL_RGBA);
  }

  static Rgb Px(const std::vector<uint8_t>& img, int x, int y, int w = kW) {
    const size_t i = static_cast<size_t>((y * w + x) * 4);
    return {img.at(i), img.at(i + 1), img.at(i + 2)};
  }
  static void ExpectPx(const std::vector<uint8_t>& img, int x, int y, Rgb want, const std::string& what,
                       int w = kW, int tolerance = 1) {
    const Rgb got = Px(img, x, y, w);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(got[c], want[c], tolerance)
          << what << " at " << x << "," << y << " channel " << c << ": got " << got[0] << "," << got[1] << ","
          << got[2] << " want " << want[0] << "," << want[1] << "," << want[2];
    }
  }
  // Pixels whose colour differs by more than 2 in any channel.
  static int Differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int n = 0;
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
      for (size_t c = 0; c < 3; ++c) {
        if (std::abs(int(a[i + c]) - int(b[i + c])) > 2) {
          ++n;
          break;
        }
      }
    }
    return n;
  }
  static void ExpectSame(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int d = std::abs(int(got[i]) - int(want[i]));
      if (d > worst) {
        worst = d;
        at = i;
      }
    }
    EXPECT_LE(worst, 1) << what << ": byte " << at << " (pixel " << at / 4 % kW << "," << at / 4 / kW << ")";
  }

  static GpuDevice* device_;
  std::unique_ptr<Compositor> comp_;
};

inline GpuDevice* CompositorFixture::device_ = nullptr;

}  // namespace brenic::engine::render::testing
