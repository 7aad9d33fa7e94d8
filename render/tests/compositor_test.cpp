/*
 * Checks the compositor's core drawing on the fixture's 160 x 90 program. The areas covered are
 * the preview size table; layer placement, crop, opacity and border; and the slate for inputs
 * without a picture. Preview and thumbnail sizes, per-input adjustments, and chroma keys with
 * their background images are checked too. Further checks cover upload counters, a failed texture
 * rebuild, `Dispose` during and after rendering, and transitions. The fixture's helpers fill
 * inputs with solid or split pictures and read back the rendered program for pixel probes.
 * `CompositorTransitionTest` sets red as the old scene and blue as the new one, so a single pixel
 * shows which scene, or what mix, a transition draws.
 */
#include "render/compositor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "render/tests/compositor_fixture.h"

namespace brenic::engine::render {
namespace {

using testing::Rgb;

TEST(CompositorPreviewSizeTest, DivisorTable) {
  struct Case {
    int32_t w, h, d, want_w, want_h;
  };
  // Divisors of 1 or less keep the full size. Results in this table are even and at least 2: 1920
  // / 9 = 213 becomes 212, 1920 / 1000 and 1080 / 1000 both become 2, and 1281 x 721 becomes 1280
  // x 720.
  const Case cases[] = {
      {1280, 720, 2, 640, 360}, {1920, 1080, 3, 640, 360}, {1920, 1080, 0, 1920, 1080},
      {1920, 1080, 1, 1920, 1080}, {1920, 1080, -4, 1920, 1080}, {1920, 1080, 9, 212, 120},
      {1920, 1080, 1000, 2, 2}, {1281, 721, 1, 1280, 720},
  };
  for (const Case& c : cases) {
    const auto [w, h] = Compositor::PreviewSize(c.w, c.h, c.d);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " / " << c.d;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " / " << c.d;
  }
}

class CompositorTest : public testing::CompositorFixture {};

TEST_F(CompositorTest, LayerPlacementOpacityAndSlate) {
  Solid(0, {255, 0, 0});
  Solid(1, {0, 0, 255});
  // Destination 0.25 to 0.75 on 160 x 90 covers x 40..120 and y 22.5..67.5, so 80,45 is inside and
  // 10,10 outside.
  const Layer quarter{0, {0.25f, 0.25f, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false};
  struct Case {
    const char* name;
    std::vector<Layer> layers;
    int x, y;
    Rgb want;
  };
  const Case cases[] = {
      {"inside the destination", {quarter}, 80, 45, {255, 0, 0}},
      {"outside it stays black", {quarter}, 10, 10, {0, 0, 0}},
      {"a later layer is on top", {Layer::FullFrame(0), quarter}, 80, 45, {255, 0, 0}},
      {"the lower layer around it", {Layer::FullFrame(1), quarter}, 10, 10, {0, 0, 255}},
      {"half opacity over black", {Layer{0, {0, 0, 1, 1}, {0, 0, 1, 1}, 0.5f, false}}, 80, 45, {128, 0, 0}},
      {"input 20 draws nothing", {Layer::FullFrame(1), Layer::FullFrame(20)}, 80, 45, {0, 0, 255}},
      {"input -1 draws nothing", {Layer::FullFrame(1), Layer::FullFrame(-1)}, 80, 45, {0, 0, 255}},
      {"an input never uploaded shows the slate", {Layer::FullFrame(5)}, 5, 5, testing::kSlate},
      {"the crop picks the right half", {Layer{2, {0, 0, 1, 1}, {0.5f, 0, 0.5f, 1}, 1, false}}, 20, 45, {0, 0, 255}},
  };
  // Input 2 is filled before the loop renders, for the crop case, which takes its right, blue half
  // across the whole frame.
  Split(2, {255, 0, 0}, {0, 0, 255});
  for (const Case& c : cases) {
    const auto img = Program(Scene{"s", "full", c.layers});
    ExpectPx(img, c.x, c.y, c.want, c.name);
  }
  // The flag false with a picture uploaded: the slate, as for an input never uploaded.
  comp_->InputHasPicture[0] = false;
  Layer never = quarter;
  never.Input = 5;
  ExpectSame(Program(Scene{"s", "full", {quarter}}), Program(Scene{"s", "full", {never}}), "flag false");
}

TEST_F(CompositorTest, BorderIsAFourPixelGoldFrameScaledByOpacity) {
  Solid(0, {255, 0, 0});
  // 0.25 .. 0.75 of 160 x 90: x 40..120, y 22.5..67.5; the frame is 4 px outside.
  for (float opacity : {1.0f, 0.5f}) {
    const auto img = Program(Scene{"s", "full", {Layer{0, {0.25f, 0.25f, 0.5f, 0.5f}, {0, 0, 1, 1}, opacity, true}}});
    // At half opacity each gold channel roughly halves: 217 to 108, 180 to 90, 90 to 45.
    const Rgb gold = opacity == 1 ? Rgb{217, 180, 90} : Rgb{108, 90, 45};
    const std::string what = "opacity " + std::to_string(opacity);
    // The frame spans 4 px outside the box: x 36..40 on the left, 120..124 on the right, y
    // 18.5..22.5 on top, 67.5..71.5 below. Probe 34 is beyond it.
    ExpectPx(img, 38, 45, gold, what + " left");
    ExpectPx(img, 121, 45, gold, what + " right");
    ExpectPx(img, 80, 20, gold, what + " top");
    ExpectPx(img, 80, 69, gold, what + " bottom");
    ExpectPx(img, 34, 45, {0, 0, 0}, what + " beyond the frame");
    if (opacity == 1) ExpectPx(img, 80, 45, {255, 0, 0}, "the picture covers the inside");
  }
}

TEST_F(CompositorTest, PreviewAndThumbnailDrawTheSceneAtTheirSizes) {
  Solid(0, {0, 255, 0});
  Solid(1, {0, 0, 255});
  const auto scene = std::make_shared<Scene>(
      Scene{"s", "pip", {Layer::FullFrame(1), Layer{0, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false}}});
  SwitcherFrame frame;
  frame.Program = scene;
  frame.Preview = scene;
  // True here, unlike the program-only renders, and the preview texture is then read back.
  comp_->Render(frame, true);
  comp_->RenderThumb(*scene);
  // 160 / 2 = 80 and 90 / 2 = 45, brought down to even, gives 44.
  ASSERT_EQ(comp_->PreviewWidth(), 80);
  ASSERT_EQ(comp_->PreviewHeight(), 44);
  const auto preview = testing::ReadBack(comp_->PreviewTexture(), GL_RGBA);
  const auto thumb = testing::ReadBack(comp_->ThumbTexture(), GL_RGBA);
  // In both sizes the top-left quarter shows the full-frame blue layer, and the bottom-right
  // quarter shows the green layer placed at 0.5..1.
  for (auto [img, w, h] : {std::tuple{&preview, 80, 44}, std::tuple{&thumb, 320, 180}}) {
    ExpectPx(*img, w / 4, h / 4, {0, 0, 255}, "top left", w);
    ExpectPx(*img, w * 3 / 4, h * 3 / 4, {0, 255, 0}, "bottom right", w);
  }
}

TEST_F(CompositorTest, AdjustmentsChangeTheLayer) {
  Split(0, {255, 0, 0}, {0, 0, 255});
  Solid(1, {128, 128, 128});
  InputAdjust flip;
  flip.FlipH = true;
  InputAdjust zoom;
  zoom.Zoom = 2;
  zoom.PanX = 1;
  InputAdjust bright;
  bright.Brightness = 0.5f;
  InputAdjust crop;
  // Red fills 0.3..0.5 of the kept 0.7, about 46 of 160 pixels, so 20 stays red and 60 turns blue.
  crop.CropL = 0.3f;  // keeps 0.3..1 of red|blue: the left 0.2 / 0.7 is red
  struct Case {
    const char* name;
    int input;
    InputAdjust adjust;
    int x;
    Rgb want;
  };
  const Case cases[] = {
      {"none is a plain copy", 0, InputAdjust{}, 20, {255, 0, 0}},
      {"a horizontal flip puts blue on the left", 0, flip, 20, {0, 0, 255}},
      {"zoom 2 panned right shows the right half", 0, zoom, 20, {0, 0, 255}},
      {"brightness 0.5 lifts grey", 1, bright, 80, {192, 192, 192}},
      {"a side crop moves the split", 0, crop, 60, {0, 0, 255}},
      {"a side crop keeps the left", 0, crop, 20, {255, 0, 0}},
  };
  for (const Case& c : cases) {
    // Each case replaces the whole adjustment of its input before the one-layer scene is drawn.
    comp_->SetAdjust(c.input, c.adjust);
    ExpectPx(Program(Scene{"s", "full", {Layer::FullFrame(c.input)}}), c.x, 45, c.want, c.name);
  }
}

TEST_F(CompositorTest, AdjustAndKeyTablesClampAndIgnoreBadIndices) {
  InputAdjust wild;
  wild.CropL = 0.6f;
  wild.Zoom = 0;
  comp_->SetAdjust(3, wild);
  // CropL 0.6 is clamped to 0.45 and zoom 0 raised to 1.
  EXPECT_FLOAT_EQ(comp_->GetAdjust(3).CropL, 0.45f);
  EXPECT_FLOAT_EQ(comp_->GetAdjust(3).Zoom, 1.0f);
  ChromaKey key;
  key.On = true;
  key.Similarity = 5;
  comp_->SetKey(3, key);
  EXPECT_FLOAT_EQ(comp_->GetKey(3).Similarity, 1.0f);
  InputAdjust bright;
  bright.Brightness = 0.5f;
  // Indices outside 0..15 are ignored by the setters; the getters give defaults and no key image
  // is reported.
  for (int bad : {16, -1, 1000}) {
    comp_->SetAdjust(bad, bright);
    comp_->SetKey(bad, key);
    EXPECT_EQ(comp_->GetAdjust(bad), InputAdjust{}) << bad;
    EXPECT_EQ(comp_->GetKey(bad), ChromaKey{}) << bad;
    EXPECT_FALSE(comp_->HasKeyImage(bad)) << bad;
  }
  // Index 15 is valid and was never set, so it still holds defaults.
  EXPECT_EQ(comp_->GetAdjust(15), InputAdjust{});
}

TEST_F(CompositorTest, ChromaKeyByBackground) {
  Solid(0, {0, 0, 255});
  // Input 1 is green with a red square; the key removes the green, and the square must survive
  // every background.
  GreenWithRedSquare(1);
  const std::vector<uint8_t> white(8 * 8 * 4, 255);
  struct Case {
    const char* name;
    KeyBackground bg;
    bool image;
    Rgb around;
  };
  const Case cases[] = {
      {"no background: the lower layer shows through", KeyBackground::None, false, {0, 0, 255}},
      {"a colour background", KeyBackground::Color, false, {255, 255, 0}},
      {"image background without an image: only the keyed picture", KeyBackground::Image, false, {0, 0, 255}},
      {"image background", KeyBackground::Image, true, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    ChromaKey key;
    key.On = true;
    key.Bg = c.bg;
    // The colour 1,1,0 is only drawn with the Color background; it comes out as yellow.
    key.BgR = 1;
    key.BgG = 1;
    key.BgB = 0;
    comp_->SetKey(1, key);
    if (c.image) {
      comp_->SetKeyImage(1, std::as_bytes(std::span(white)), 8, 8);
    } else {
      // `nullopt` clears any image, so image cases without an image fall back to the lower layer.
      comp_->SetKeyImage(1, std::nullopt, 0, 0);
    }
    const auto img = Program(Scene{"s", "full", {Layer::FullFrame(0), Layer::FullFrame(1)}});
    ExpectPx(img, 10, 8, c.around, c.name);
    ExpectPx(img, 80, 45, {255, 0, 0}, std::string(c.name) + ": the square stays");
  }
}

TEST_F(CompositorTest, KeyImagesSwapAtTheNextFrameAndRefuseBadPictures) {
  Solid(0, {0, 0, 255});
  GreenWithRedSquare(1);
  ChromaKey key;
  key.On = true;
  key.Bg = KeyBackground::Image;
  comp_->SetKey(1, key);
  const std::vector<uint8_t> white(4 * 4 * 4, 255);
  std::vector<uint8_t> yellow;
  // Each pixel comes out as 255,255,0, so the first byte of each pixel lands in blue.
  for (int i = 0; i < 16; ++i) yellow.insert(yellow.end(), {0, 255, 255, 255});
  const Scene scene{"s", "full", {Layer::FullFrame(0), Layer::FullFrame(1)}};

  EXPECT_FALSE(comp_->HasKeyImage(1));
  // Two sets before any frame: only the later one is shown, and `HasKeyImage` is true at once.
  comp_->SetKeyImage(1, std::as_bytes(std::span(white)), 4, 4);
  comp_->SetKeyImage(1, std::as_bytes(std::span(yellow)), 4, 4);
  EXPECT_TRUE(comp_->HasKeyImage(1));
  ExpectPx(Program(scene), 10, 8, {255, 255, 0}, "the second of two sets shows");

  struct Bad {
    const char* name;
    size_t bytes;
    int32_t w, h;
  };
  // A span one byte short, a zero size, a width over 16384, negative sizes, and a pixel count
  // beyond 32 bits must each throw `std::invalid_argument`.
  const Bad bad[] = {
      {"short span", 4 * 4 * 4 - 1, 4, 4}, {"0 x 0", 0, 0, 0}, {"16385 wide", 16385 * 4, 16385, 1},
      {"negative", 16, -2, -2}, {"product beyond 32 bits", 16, 65536, 65536},
  };
  // One buffer large enough for every span above; the spans take only their given byte counts of
  // it.
  std::vector<uint8_t> bytes(16385 * 4, 255);
  for (const Bad& b : bad) {
    EXPECT_THROW(comp_->SetKeyImage(1, std::as_bytes(std::span(bytes.data(), b.bytes)), b.w, b.h),
                 std::invalid_argument)
        << b.name;
    // A refused picture leaves the current one in place.
    EXPECT_TRUE(comp_->HasKeyImage(1)) << b.name;
  }
  ExpectPx(Program(scene), 10, 8, {255, 255, 0}, "refused pictures keep the old one");

  comp_->SetKeyImage(1, std::nullopt, 0, 0);
  // A pending clear is reported before the frame that applies it.
  EXPECT_FALSE(comp_->HasKeyImage(1)) << "a pending clear answers first";
  ExpectPx(Program(scene), 10, 8, {0, 0, 255}, "cleared");
  EXPECT_FALSE(comp_->HasKeyImage(1));
}

TEST_F(CompositorTest, KeyImagesFromAThreadWithoutContextNeverShowAPartialPicture) {
  Solid(0, {0, 0, 255});
  GreenWithRedSquare(1);
  ChromaKey key;
  key.On = true;
  key.Bg = KeyBackground::Image;
  comp_->SetKey(1, key);
  std::vector<uint8_t> white(64 * 64 * 4, 255);
  std::vector<uint8_t> yellow;
  for (int i = 0; i < 64 * 64; ++i) yellow.insert(yellow.end(), {0, 255, 255, 255});
  comp_->SetKeyImage(1, std::as_bytes(std::span(white)), 64, 64);
  std::atomic<bool> done{false};
  // This thread has no GL context and alternates yellow (even i) and white 100 times while frames
  // are drawn.
  std::thread setter([&] {
    for (int i = 0; i < 100; ++i) {
      const auto& picture = i % 2 ? white : yellow;
      comp_->SetKeyImage(1, std::as_bytes(std::span(picture)), 64, 64);
    }
    done = true;
  });
  const Scene scene{"s", "full", {Layer::FullFrame(0), Layer::FullFrame(1)}};
  int frames = 0;
  // Draws until the setter is done and at least five frames were checked. Each probe must show one
  // whole picture, never a mix.
  while (!done || frames < 5) {
    const auto img = Program(scene);
    for (auto [x, y] : {std::pair{10, 8}, std::pair{150, 80}, std::pair{10, 80}}) {
      const Rgb got = Px(img, x, y);
      const bool whole = got == Rgb{255, 255, 255} || got == Rgb{255, 255, 0};
      ASSERT_TRUE(whole) << "frame " << frames << " at " << x << "," << y << ": " << got[0] << "," << got[1] << ","
                         << got[2];
    }
    ++frames;
  }
  setter.join();
}

TEST_F(CompositorTest, UploadCountsRebuildsAndTimes) {
  Solid(0, {1, 2, 3});
  // Same size again reuses the textures; the 32 x 32 frame forces a rebuild, giving 2 creations
  // and 3 timed uploads.
  Solid(0, {1, 2, 3});
  Solid(0, {1, 2, 3}, 32, 32);
  EXPECT_EQ(comp_->InputRecreates(), 2);
  EXPECT_EQ(comp_->UploadTimes().Count(), 3);
  // Indices 16 and -1 are ignored and add no upload time.
  comp_->Upload(16, FrameView{});  // ignored
  comp_->Upload(-1, FrameView{});
  EXPECT_EQ(comp_->UploadTimes().Count(), 3);
}

TEST_F(CompositorTest, AFailedRebuildShowsTheSlateUntilAFrameUploads) {
  Solid(0, {255, 0, 0});
  const Scene scene{"s", "full", {Layer::FullFrame(0)}};
  ExpectPx(Program(scene), 80, 45, {255, 0, 0}, "before");
  // Wider than any GL texture: the rebuild fails after releasing the old textures.
  std::vector<uint8_t> wide(40000 * 2 * 4, 255);
  FrameView view;
  view.Data = wide.data();
  view.Format.Width = 40000;
  view.Format.Height = 2;
  view.Format.Fps = Rational{30, 1};
  EXPECT_ANY_THROW(comp_->Upload(0, view));
  // After the failed rebuild, the input shows the slate until a frame uploads.
  ExpectPx(Program(scene), 5, 5, testing::kSlate, "after the failure");
  Solid(0, {0, 255, 0});
  ExpectPx(Program(scene), 80, 45, {0, 255, 0}, "the next good frame");
}

TEST_F(CompositorTest, DisposeIsRepeatableAndStopsLaterFrames) {
  Solid(0, {255, 0, 0});
  const std::vector<uint8_t> image(16, 255);
  comp_->SetKeyImage(0, std::as_bytes(std::span(image)), 2, 2);
  // A second `Dispose` must do nothing.
  comp_->Dispose();
  comp_->Dispose();
  SwitcherFrame frame;
  frame.Program = std::make_shared<Scene>(Scene{"s", "full", {Layer::FullFrame(0)}});
  comp_->Render(frame, true);  // nothing, no crash
  comp_->Upload(0, FrameView{});
  // `Render` and `Upload` after disposal do nothing, no texture is left, and key images are gone.
  EXPECT_FALSE(comp_->ProgramTexture());
  EXPECT_FALSE(comp_->HasKeyImage(0));
}

TEST_F(CompositorTest, DisposeWhileTheRenderThreadDrawsWaitsForItsTick) {
  Solid(0, {255, 0, 0});
  SwitcherFrame frame;
  frame.Program = std::make_shared<Scene>(Scene{"s", "full", {Layer::FullFrame(0)}});
  frame.Preview = frame.Program;
  std::atomic<int> frames{0};
  // The context is released so the render thread can make it current.
  device_->Context()->Release();
  std::thread render([&] {
    device_->Context()->MakeCurrent();
    for (int i = 0; i < 400; ++i) {
      comp_->Render(frame, true);
      frames.fetch_add(1);
    }
    device_->Context()->Release();
  });
  while (frames.load() < 3) std::this_thread::yield();
  comp_->Dispose();  // from a thread without a context, mid-run
  EXPECT_FALSE(comp_->ProgramTexture());
  render.join();
  // The context comes back to this thread once the render thread has released it; all 400 `Render`
  // calls must have returned.
  device_->Context()->MakeCurrent();
  EXPECT_EQ(frames.load(), 400);
}

// Transitions: old scene red, new scene blue.
class CompositorTransitionTest : public testing::CompositorFixture {
 protected:
  void SetUp() override {
    CompositorFixture::SetUp();
    Solid(0, {255, 0, 0});
    Solid(1, {0, 0, 255});
    old_ = std::make_shared<Scene>(Scene{"old", "full", {Layer::FullFrame(0)}});
    new_ = std::make_shared<Scene>(Scene{"new", "full", {Layer::FullFrame(1)}});
  }
  // `Program` is the outgoing scene, `Preview` the incoming one, and `Mix` the progress from 0 to
  // 1.
  std::vector<uint8_t> Mix(TransitionSpec style, float p, ScenePtr from = nullptr, ScenePtr to = nullptr) {
    SwitcherFrame frame;
    frame.Program = from ? from : old_;
    frame.Preview = to ? to : new_;
    frame.Mix = p;
    frame.Style = style;
    comp_->Render(frame, false);
    return testing::ReadBack(comp_->ProgramTexture(), GL_RGBA);
  }
  static TransitionSpec Spec(TransitionKind kind, TransitionDir dir = TransitionDir::Left) {
    TransitionSpec s;
    s.Kind = kind;
    s.Dir = dir;
    return s;
  }
  ScenePtr old_, new_;
};

TEST_F(CompositorTransitionTest, WiringOfEveryParameter) {
  using K = TransitionKind;
  using D = TransitionDir;
  TransitionSpec white = Spec(K::Dip);
  white.R = white.G = white.B = 1;
  struct Probe {
    int x, y;
    Rgb want;
  };
  struct Case {
    const char* name;
    TransitionSpec style;
    float p;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"fade 0.25", Spec(K::Fade), 0.25f, {{80, 45, {191, 0, 64}}}},
      {"a cut still reported at 0.5 cross-fades", Spec(K::Cut), 0.5f, {{80, 45, {128, 0, 128}}}},
      {"mix -1 is no transition", Spec(K::Wipe), -1, {{80, 45, {255, 0, 0}}}},
      {"dip to white at 0.5", white, 0.5f, {{80, 45, {255, 255, 255}}, {5, 5, {255, 255, 255}}}},
      {"zoom out at 1", Spec(K::Zoom, D::Out), 1, {{80, 45, {0, 0, 255}}, {3, 3, {0, 0, 255}}}},
      {"wipe left at 0.5", Spec(K::Wipe, D::Left), 0.5f, {{120, 45, {0, 0, 255}}, {40, 45, {255, 0, 0}}}},
      {"wipe right at 0.5", Spec(K::Wipe, D::Right), 0.5f, {{40, 45, {0, 0, 255}}, {120, 45, {255, 0, 0}}}},
      {"slide up at 0.5", Spec(K::Slide, D::Up), 0.5f, {{80, 70, {0, 0, 255}}, {80, 20, {255, 0, 0}}}},
      {"push left at 0.25", Spec(K::Push, D::Left), 0.25f, {{150, 45, {0, 0, 255}}, {100, 45, {255, 0, 0}}}},
      {"push down at 0.5", Spec(K::Push, D::Down), 0.5f, {{80, 20, {0, 0, 255}}, {80, 70, {255, 0, 0}}}},
  };
  for (const Case& c : cases) {
    const auto img = Mix(c.style, c.p);
    for (const Probe& probe : c.probes) ExpectPx(img, probe.x, probe.y, probe.want, c.name);
  }
}

TEST_F(CompositorTransitionTest, EveryKindStartsOnTheOldSceneAndEndsOnTheNew) {
  // Two layers with a border, so a transition that redraws the scene differently shows.
  const auto from = std::make_shared<Scene>(
      Scene{"a", "pip", {Layer::FullFrame(0), Layer{1, {0.55f, 0.55f, 0.35f, 0.35f}, {0, 0, 1, 1}, 1, true}}});
  const auto to = std::make_shared<Scene>(
      Scene{"b", "pip", {Layer::FullFrame(1), Layer{0, {0.1f, 0.1f, 0.3f, 0.3f}, {0, 0, 1, 1}, 1, true}}});
  // The reference old frame is a cut at mix -1, which is no transition at all.
  const auto plain_from = Mix(Spec(TransitionKind::Cut), -1, from, to);
  SwitcherFrame plain;
  plain.Program = to;
  comp_->Render(plain, false);
  const auto plain_to = testing::ReadBack(comp_->ProgramTexture(), GL_RGBA);
  using D = TransitionDir;
  for (int kind = 0; kind <= 7; ++kind) {
    for (D dir : {D::Left, D::Right, D::Up, D::Down, D::In, D::Out}) {
      // Only Zoom is tried with In and Out; the other kinds get the four sides.
      if (dir >= D::In && kind != static_cast<int>(TransitionKind::Zoom)) continue;
      const auto style = Spec(static_cast<TransitionKind>(kind), dir);
      const std::string what = style.Id() + " dir " + std::to_string(static_cast<int>(dir));
      // At 0 and 1, every kind must match the plain scenes pixel for pixel. At 0.5, each must
      // differ from both in more than 100 pixels.
      ExpectSame(Mix(style, 0, from, to), plain_from, what + " at 0");
      ExpectSame(Mix(style, 1, from, to), plain_to, what + " at 1");
      const auto half = Mix(style, 0.5f, from, to);
      EXPECT_GT(Differing(half, plain_from), 100) << what << " at 0.5 is still the old scene";
      EXPECT_GT(Differing(half, plain_to), 100) << what << " at 0.5 is already the new scene";
    }
  }
}

TEST_F(CompositorTransitionTest, StingerCutsUnderAPremultipliedGraphic) {
  TransitionSpec stinger = Spec(TransitionKind::Stinger);
  // Before 0.5 the old scene is drawn and from 0.5 on the new one, under the graphic from
  // `StingerInput`.
  stinger.CutAt = 0.5f;
  std::vector<uint8_t> half_green;  // premultiplied green at alpha 0.5
  for (int i = 0; i < 16 * 16; ++i) half_green.insert(half_green.end(), {0, 128, 0, 128});
  Upload(2, half_green, 16, 16);
  Upload(3, std::vector<uint8_t>(16 * 16 * 4, 0), 16, 16);  // wholly transparent
  comp_->StingerInput = 3;
  ExpectPx(Mix(stinger, 0.49f), 80, 45, {255, 0, 0}, "transparent graphic, before the cut");
  ExpectPx(Mix(stinger, 0.5f), 80, 45, {0, 0, 255}, "at the cut");
  comp_->StingerInput = 2;
  // Half green over red: 255 x 0.5 = 128 red kept plus 128 green.
  ExpectPx(Mix(stinger, 0.49f), 80, 45, {128, 128, 0}, "half green over red");
  ExpectPx(Mix(stinger, 0.75f), 80, 45, {0, 128, 128}, "half green over blue");
  // A pipe picture stands in for the uploaded one and gives the same result.
  platform::gl::GlTexture pipe = testing::MakeTexture(GL_RGBA8, GL_RGBA, 16, 16, half_green);
  comp_->StingerInput = 4;
  // The texture name stands in for input 4's picture, and the flag marks it as present.
  comp_->PipePictures[4] = pipe.Name();
  comp_->InputHasPicture[4] = true;
  ExpectPx(Mix(stinger, 0.49f), 80, 45, {128, 128, 0}, "pipe picture");
  // Reset so the following cases see only uploaded inputs.
  comp_->PipePictures[4] = 0;

  struct Case {
    const char* name;
    int32_t input;
    bool flag;
  };
  const Case plain[] = {{"no stinger input", -1, true}, {"input 16", 16, true}, {"flag false", 2, false},
                        {"no picture", 7, true}};
  for (const Case& c : plain) {
    comp_->StingerInput = c.input;
    // The flag is set only for in-range inputs. An out-of-range input, a cleared flag or an input
    // without a picture all give the plain cut.
    if (c.input >= 0 && c.input < 16) comp_->InputHasPicture[c.input] = c.flag;
    ExpectPx(Mix(stinger, 0.49f), 80, 45, {255, 0, 0}, std::string(c.name) + " before the cut");
    ExpectPx(Mix(stinger, 0.5f), 80, 45, {0, 0, 255}, std::string(c.name) + " at the cut");
  }
}

}  // namespace
}  // namespace brenic::engine::render
