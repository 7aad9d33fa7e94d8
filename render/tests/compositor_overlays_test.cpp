/*
 * Drives the compositor's overlays (logo, picture-in-picture slots, card, ticker, clock, title and
 * fade to black) through their setters, then checks the `GraphicsState` snapshot and read-back
 * pixels of the program texture. The helpers render one frame of an empty scene and probe single
 * pixels. They count frames until a probe changes or settles, so fade lengths are checked as exact
 * frame counts. Text is rastered off the render thread, so waiting helpers sleep between frames.
 * `CompositorTextTest` holds that thread with a `RasterGate`, so a test decides when each
 * requested picture finishes and compares the result against a second compositor given the same
 * calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "render/compositor.h"
#include "render/tests/compositor_fixture.h"
#include "render/tests/raster_gate.h"

namespace brenic::engine::render {
namespace {

using testing::Rgb;

class CompositorOverlayTest : public testing::CompositorFixture {
 protected:
  // One frame of scene_ as program; the program's pixels.
  std::vector<uint8_t> Frame() {
    // Only `Program` is set, so no preview scene or transition is involved; the scene is re-read
    // from `scene_` on every call, so a test can swap it between frames.
    SwitcherFrame frame;
    frame.Program = scene_;
    comp_->Render(frame, false);
    return testing::ReadBack(comp_->ProgramTexture(), GL_RGBA);
  }
  // Renders until probe(x, y) differs from what it was, waiting for the text thread between
  // frames; returns the frames it took (the first changed frame included).
  int FramesUntilChange(int x, int y) {
    // The baseline is the frame already drawn, not a fresh one, so a change visible in the very
    // next frame counts as frame 1.
    const Rgb before = Px(ReadBack(), x, y);  // the last frame drawn
    // At most 1999 frames with a 5 ms pause after each, about ten seconds of sleeping, before
    // recording a failure and returning -1.
    for (int i = 1; i < 2000; ++i) {
      if (Px(Frame(), x, y) != before) return i;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no change at " << x << "," << y;
    return -1;
  }
  // From the first visible frame: the number of frames until the probe stops changing, i.e. the
  // fade's length. The first changed frame counts as one.
  int FadeLength(int x, int y) {
    // The frame `FramesUntilChange` found is the fade's first frame, which is why `frames` starts
    // at 1 below.
    if (FramesUntilChange(x, y) < 0) return -1;
    Rgb last = Px(ReadBack(), x, y);
    int frames = 1;
    // Each frame whose colour differs from the previous one adds one. The first repeat ends the
    // fade. For a 9-frame fade: frame 1 changed, frames 2 to 9 each differ, frame 10 equals frame
    // 9, and 9 is returned.
    for (int i = 0; i < 100; ++i) {
      const Rgb now = Px(Frame(), x, y);
      if (now == last) {
        // Settled: confirm over a few more frames.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(Px(Frame(), x, y), now);
        return frames;
      }
      last = now;
      ++frames;
      // Per-frame colours are printed only once the test already has a failure, as a trace for
      // diagnosis.
      if (::testing::Test::HasFailure()) std::printf("  frame %d: %d,%d,%d\n", frames, now[0], now[1], now[2]);
    }
    // A probe that keeps changing for 100 frames counts as never settling.
    return -1;
  }
  std::vector<uint8_t> ReadBack() { return testing::ReadBack(comp_->ProgramTexture(), GL_RGBA); }
  void WhiteLogo() {
    // 2 x 2 RGBA, 16 bytes, all 255: fully opaque white.
    const std::vector<uint8_t> white(2 * 2 * 4, 255);
    comp_->SetLogoImage(std::as_bytes(std::span(white)), 2, 2);
  }

  // A scene without layers draws black, so any non-black pixel in these tests comes from an
  // overlay.
  ScenePtr scene_ = std::make_shared<Scene>(Scene{"empty", "full", {}});
};

TEST_F(CompositorOverlayTest, SettersKeepClampAndReport) {
  // A new compositor reports the default-constructed snapshot, which the last check of this test
  // relies on.
  EXPECT_EQ(comp_->Graphics(), GraphicsState{});
  comp_->SetCard(true, "one", "two", "gold");
  comp_->SetCard(true, std::nullopt, "three", std::nullopt);
  auto g = comp_->Graphics();
  EXPECT_EQ(g.CardLine1, "one");
  EXPECT_EQ(g.CardLine2, "three");
  EXPECT_EQ(g.CardTheme, "gold");
  EXPECT_TRUE(g.CardOn);

  struct Speed {
    float given, want;
  };
  // Ticker speeds are clamped into 20..600: 5 becomes 20, 900 becomes 600, and 300 passes
  // unchanged.
  for (const Speed& c : {Speed{5, 20}, Speed{900, 600}, Speed{300, 300}}) {
    comp_->SetTicker(true, "news", c.given);
    EXPECT_EQ(comp_->Graphics().TickerSpeed, c.want) << c.given;
  }
  comp_->SetTicker(true, "", std::nullopt);
  EXPECT_FALSE(comp_->Graphics().TickerOn) << "an empty text keeps the ticker off";

  // Size 0.9 is clamped down to 0.5 and opacity 0 up to 0.05. `LogoSet` stays false because no
  // image was given yet.
  comp_->SetLogo(true, Corner::BottomLeft, 0.9f, 0.0f);
  g = comp_->Graphics();
  EXPECT_EQ(g.LogoSize, 0.5f);
  EXPECT_EQ(g.LogoOpacity, 0.05f);
  EXPECT_EQ(g.LogoCorner, Corner::BottomLeft);
  EXPECT_FALSE(g.LogoSet);
  WhiteLogo();
  EXPECT_TRUE(comp_->Graphics().LogoSet) << "a pending image counts";
  // The lower size bound is 0.03, so 0.01 is raised to it while the other fields are kept.
  comp_->SetLogo(std::nullopt, std::nullopt, 0.01f, std::nullopt);
  EXPECT_EQ(comp_->Graphics().LogoSize, 0.03f);

  // Slots run 1 to 4, so 0, 5 and -1 must throw `std::out_of_range` with "slot" in the message.
  for (int slot : {0, 5, -1}) {
    try {
      comp_->SetPip(slot, true, scene_, std::nullopt, std::nullopt);
      ADD_FAILURE() << "slot " << slot << " accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find("slot"), std::string::npos);
    }
  }
  // Slot 2 is reported at `Pips()[1]`. Asking for it on with a null scene leaves it off.
  comp_->SetPip(2, true, nullptr, std::nullopt, std::nullopt);
  EXPECT_FALSE(comp_->Pips()[1].On) << "on only with a scene";
  // Size 0.05 is raised to the picture-in-picture minimum of 0.1, and the scene is reported by its
  // name.
  comp_->SetPip(2, true, scene_, Corner::TopLeft, 0.05f);
  EXPECT_EQ(comp_->Pips()[1], (PipInfo{true, "empty", Corner::TopLeft, 0.1f}));
  // Only scenes of slots that are on are listed, so slot 2's scene is the one entry.
  EXPECT_EQ(comp_->PipScenesOnAir().size(), 1u);

  // `FtbOn` reports the requested state at once, while the fade itself takes frames.
  comp_->SetFtb(true, 500);
  EXPECT_TRUE(comp_->FtbOn());
  EXPECT_TRUE(comp_->Graphics().FtbOn);
  comp_->SetTitleStyle("band");
  EXPECT_EQ(comp_->Graphics().TitleStyle, "band");
  EXPECT_NE(comp_->Graphics(), GraphicsState{});
}

TEST_F(CompositorOverlayTest, RefreshPipScenesFollowsNamesAndDropsVanishedOnes) {
  auto a = std::make_shared<Scene>(Scene{"a", "full", {}});
  auto b = std::make_shared<Scene>(Scene{"b", "full", {}});
  comp_->SetPip(1, true, a, std::nullopt, std::nullopt);
  comp_->SetPip(3, true, b, std::nullopt, std::nullopt);
  // Same name "a", different layers. The refresh list has "c" and this, but no "b".
  auto a2 = std::make_shared<Scene>(Scene{"a", "full", {Layer::FullFrame(0)}});
  // Slots follow scenes by name: slot 1 picks up `a2`, and slot 3 loses "b" entirely, so it turns
  // off with its name cleared.
  comp_->RefreshPipScenes({std::make_shared<Scene>(Scene{"c", "full", {}}), a2});
  const auto pips = comp_->Pips();
  EXPECT_TRUE(pips[0].On);
  EXPECT_EQ(pips[0].SceneName, "a");
  EXPECT_FALSE(pips[2].On);
  EXPECT_FALSE(pips[2].SceneName.has_value());
  const auto on_air = comp_->PipScenesOnAir();
  ASSERT_EQ(on_air.size(), 1u);
  EXPECT_EQ(on_air[0], a2) << "the new scene of the same name";
}

TEST_F(CompositorOverlayTest, FadesTakeTheirExactFrameCounts) {
  // 30 fps: 300 ms = 9 frames (logo, picture-in-picture), 400 ms = 12 (card), 500 ms = 15.
  WhiteLogo();
  // Logo in the top-right corner at half size; probe 117,40 lies inside it on the fixture's
  // program.
  comp_->SetLogo(true, Corner::TopRight, 0.5f, std::nullopt);
  EXPECT_EQ(FadeLength(117, 40), 9) << "logo in";
  comp_->SetLogo(false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(FadeLength(117, 40), 9) << "logo out";
  // After the fade out, the probe is back to the black of the empty scene.
  ExpectPx(ReadBack(), 117, 40, {0, 0, 0}, "logo gone");

  Solid(0, {255, 255, 255});
  // Input 0 is now white and fills the slot's scene, so the top-left box turns the probe at 30,25
  // from black to white.
  comp_->SetPip(1, true, std::make_shared<Scene>(Scene{"w", "full", {Layer::FullFrame(0)}}), Corner::TopLeft, 0.5f);
  EXPECT_EQ(FadeLength(30, 25), 9) << "picture-in-picture in";

  // The program becomes all white, so fading to black changes the centre probe. The slot is
  // switched off at the same time.
  scene_ = std::make_shared<Scene>(Scene{"w", "full", {Layer::FullFrame(0)}});
  comp_->SetPip(1, false, nullptr, std::nullopt, std::nullopt);
  comp_->SetFtb(true, 500);
  // 500 ms at 30 fps gives 15 frames; the way back at 200 ms gives 6.
  EXPECT_EQ(FadeLength(120, 80), 15) << "fade to black";
  ExpectPx(ReadBack(), 120, 80, {0, 0, 0}, "all black");
  comp_->SetFtb(false, 200);
  EXPECT_EQ(FadeLength(120, 80), 6) << "back from black at 200 ms";

  scene_ = std::make_shared<Scene>(Scene{"empty", "full", {}});
  // One frame of the empty scene first, so the white-to-black scene change is not mistaken for the
  // card's fade.
  Frame();
  comp_->SetCard(true, "Card", "", "white");
  EXPECT_EQ(FadeLength(5, 5), 12) << "card in";
  comp_->SetCard(false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(FadeLength(5, 5), 12) << "card out";

  // Title fade frames come from the call: 100 ms at 30 fps = 3 frames.
  comp_->SetTitleStyle("band");
  comp_->SetTitle(true, "Title", "Sub", 100, 30);
  EXPECT_EQ(FadeLength(4, 80), 3) << "title in";
}

// Every overlay is set with no fade; 20 frames leave time for the logo's 9-frame fade and the text
// thread.
TEST_F(CompositorOverlayTest, FadeToBlackCoversTitleAndOverlays) {
  WhiteLogo();
  comp_->SetLogo(true, Corner::TopRight, 0.5f, std::nullopt);
  comp_->SetTitleStyle("band");
  comp_->SetTitle(true, "Title", "Sub", 0, 30);
  comp_->SetFtb(true, 0);
  std::vector<uint8_t> img;
  for (int i = 0; i < 20; ++i) img = Frame();
  // Every pixel must compare equal to black, and then each alpha byte, at offsets 3, 7, 11 and on,
  // must still be 255.
  EXPECT_EQ(testing::CompositorFixture::Differing(img, std::vector<uint8_t>(img.size(), 0)), 0);
  for (size_t i = 3; i < img.size(); i += 4) ASSERT_EQ(img[i], 255) << "opaque";
}

class CompositorOverlayHdTest : public CompositorOverlayTest {
 protected:
  // Replaces the fixture's compositor with a 1920 x 1080 one, so the probes below are full-HD
  // coordinates.
  void SetUp() override { comp_ = std::make_unique<Compositor>(*device_, 1920, 1080, 2); }
  std::vector<uint8_t> Settled() {
    std::vector<uint8_t> img;
    // Twelve frames cover the longest fade these tests use, so the result has settled.
    for (int i = 0; i < 12; ++i) img = Frame();
    return img;
  }
  // Row stride 1920, matching this subclass's program width.
  static Rgb At(const std::vector<uint8_t>& img, int x, int y) { return Px(img, x, y, 1920); }
  // Frames (with a pause for the text thread) until pred holds on one; bounded.
  template <typename P>
  bool WaitFor(P pred) {
    // Up to 300 frames with 10 ms pauses; false lets the caller fail with its own assertion.
    for (int i = 0; i < 300; ++i) {
      if (pred(Frame())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(CompositorOverlayHdTest, LogoAndPictureInPictureGeometry) {
  // A 200 x 100 white logo, opacity 1, bottom left at size 0.14, so its edges are sharp enough for
  // one-pixel probes.
  std::vector<uint8_t> white(200 * 100 * 4, 255);
  comp_->SetLogoImage(std::as_bytes(std::span(white)), 200, 100);
  comp_->SetLogo(true, Corner::BottomLeft, 0.14f, 1.0f);
  // PiP 4: box 537.6 x 302.4 at (1350.4, 745.6), a 3 px gold frame, black under a scene whose
  // only layer covers the box's lower right quarter.
  Solid(0, {255, 0, 0});
  // Layer fields as used here: input 0, destination 0.5,0.5 size 0.5 inside the box, full crop,
  // opacity 1, no border. The box starts at 1920 - 537.6 - 32 = 1350.4, so its lower-right quarter
  // begins at x 1619.2, y 896.8, which is where "pip layer" probes.
  comp_->SetPip(4, true, std::make_shared<Scene>(Scene{"p", "pip", {Layer{0, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}, 1, false}}}),
                Corner::BottomRight, 0.28f);
  const auto img = Settled();
  struct Probe {
    const char* name;
    int x, y;
    Rgb want;
  };
  const Probe probes[] = {
      {"logo inside", 33, 915, {255, 255, 255}},     {"logo right edge", 299, 1046, {255, 255, 255}},
      {"left of the logo", 30, 950, {0, 0, 0}},      {"right of the logo", 302, 950, {0, 0, 0}},
      {"above the logo", 100, 911, {0, 0, 0}},       {"below the logo", 100, 1049, {0, 0, 0}},
      {"pip frame left", 1348, 800, {217, 180, 90}}, {"pip frame top", 1500, 743, {217, 180, 90}},
      {"pip black under", 1400, 800, {0, 0, 0}},     {"pip layer", 1800, 1000, {255, 0, 0}},
      {"beyond the frame", 1346, 800, {0, 0, 0}},    {"frame bottom", 1500, 1050, {217, 180, 90}},
  };
  for (const Probe& p : probes) {
    const Rgb got = At(img, p.x, p.y);
    // One step of tolerance per channel allows for blending and rounding.
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(got[c], p.want[c], 1) << p.name << " channel " << c << " got " << got[0] << "," << got[1] << ","
                                        << got[2];
    }
  }
}

TEST_F(CompositorOverlayHdTest, TitleRisesAboveTheTicker) {
  comp_->SetTitle(true, "Lower third", "Subtitle", 0, 30);
  // Waits until the title's picture has arrived from the text thread before taking the reference
  // frame.
  ASSERT_TRUE(WaitFor([&](const std::vector<uint8_t>& img) { return At(img, 960, 950) != Rgb{0, 0, 0}; }));
  const auto alone = Settled();
  comp_->SetTicker(true, "Breaking news", std::nullopt);
  // The ticker band at the bottom-left corner shows that the ticker is now drawn.
  ASSERT_TRUE(WaitFor([&](const std::vector<uint8_t>& img) { return At(img, 5, 1075) != Rgb{0, 0, 0}; }));
  const auto above = Settled();
  // The classic title box (1100 x 170 centred, 40 above the bottom) moved up by the 64-row band.
  int differing = 0;
  // Rows 870 to 1039 and columns 410 to 1509 (centred: (1920 - 1100) / 2 = 410), every third
  // column. Each pixel of the title drawn alone must reappear exactly 64 rows higher.
  for (int y = 1080 - 40 - 170; y < 1080 - 40; ++y) {
    for (int x = 410; x < 1510; x += 3) differing += At(alone, x, y) != At(above, x, y - 64);
  }
  EXPECT_EQ(differing, 0);
  int unshifted = 0;
  // Without this, two frames with identical black in the compared area would also pass, so the
  // box's upper rows must differ in place.
  for (int y = 1080 - 40 - 170; y < 1080 - 40 - 64; ++y) {
    for (int x = 410; x < 1510; x += 3) unshifted += At(alone, x, y) != At(above, x, y);
  }
  EXPECT_GT(unshifted, 100) << "the title did move";
}

TEST_F(CompositorOverlayHdTest, ClockFollowsItsKey) {
  // Injected clocks make the drawn time depend only on these values. The monotonic one is in
  // nanoseconds, so 5'000'000'000 is 5 s.
  std::atomic<int64_t> wall{1767323045000};
  std::atomic<int64_t> mono{1'000'000'000'000};
  comp_->SetClocks(OverlayClocks{[&] { return wall.load(); }, [&] { return mono.load(); }});
  // Elapsed mode counts from the monotonic value at this call; the next line moves it 5 s on.
  comp_->SetClock(true, "elapsed", Corner::TopLeft, std::nullopt);
  mono += 5'000'000'000;
  // Taken before the clock's picture exists, as the baseline for the wait below.
  const auto blank = Frame();
  ASSERT_TRUE(WaitFor([&](const std::vector<uint8_t>& img) { return Differing(img, blank) > 100; }));
  // The pause and settled frames let any later picture land before the reference is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto five = Settled();
  // 5.5 s: still the same whole second as the reference.
  mono += 500'000'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Differing(Settled(), five), 0) << "within the same second nothing changes";
  // 6.5 s: the next second has to be drawn.
  mono += 1'000'000'000;
  EXPECT_TRUE(WaitFor([&](const std::vector<uint8_t>& img) { return Differing(img, five) > 0; }))
      << "the next second is drawn";
  // Given without a mode while on: the count keeps running (no restart to 00:00).
  comp_->SetClock(true, std::nullopt, Corner::TopLeft, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto six = Settled();
  // Giving the mode again restarts the count at the current monotonic value; 5 s later it must
  // look exactly like `five`.
  comp_->SetClock(true, "elapsed", std::nullopt, std::nullopt);
  mono += 5'000'000'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Differing(Settled(), five), 0) << "a given mode restarts: 5 s again";
  // Proves the count had moved past 5 s before the restart, so the previous check compared
  // different times.
  EXPECT_GT(Differing(six, five), 0);
}


// Text that is asked for again while the raster thread works: a 320 x 180 program, fixed overlay
// clocks, and a gate that holds the text thread so the test decides which pictures are finished.
class CompositorTextTest : public testing::CompositorFixture {
 protected:
  // A small program keeps per-pixel comparison cheap; `Band` uses these sizes for its stride and
  // row.
  static constexpr int kTw = 320;
  static constexpr int kTh = 180;
  using Step = std::function<void(Compositor&)>;

  // Nothing is set up here: every test builds its compositors through `Make`.
  void SetUp() override {}
  std::unique_ptr<Compositor> Make() {
    auto c = std::make_unique<Compositor>(*device_, kTw, kTh, 2);
    // Both clocks return fixed values, so two compositors draw identical clock pixels.
    c->SetClocks(OverlayClocks{[] { return int64_t{1767323045000}; }, [] { return int64_t{1'000'000'000'000}; }});
    return c;
  }
  std::vector<uint8_t> FrameOf(Compositor& c) {
    SwitcherFrame frame;
    frame.Program = scene_;
    c.Render(frame, false);
    return testing::ReadBack(c.ProgramTexture(), GL_RGBA);
  }
  static bool Blank(const std::vector<uint8_t>& img) {
    // Only RGB is checked; alpha is ignored.
    for (size_t i = 0; i + 3 < img.size(); i += 4) {
      if (img[i] || img[i + 1] || img[i + 2]) return false;
    }
    return true;
  }
  // Frames, with a pause for the text thread, until one shows something; that frame.
  std::vector<uint8_t> FirstVisible(Compositor& c) {
    // At most 1999 frames with 5 ms pauses; an empty vector after a recorded failure.
    for (int i = 0; i < 2000; ++i) {
      auto img = FrameOf(c);
      if (!Blank(img)) return img;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "nothing shown";
    return {};
  }
  // n frames of both, pixel for pixel the same.
  void ExpectSameFrames(Compositor& a, Compositor& b, int n, const std::string& what) {
    for (int i = 0; i < n; ++i) {
      // Each comparison renders one frame on each compositor, so both advance in step through
      // fades and scrolling.
      EXPECT_EQ(Differing(FrameOf(a), FrameOf(b)), 0) << what << ", frame " << i;
    }
  }
  // A band pixel left of where the strip has scrolled to: not black while the band is drawn.
  static bool Band(const std::vector<uint8_t>& img) { return Px(img, 5, kTh - 4, kTw) != Rgb{0, 0, 0}; }

  ScenePtr scene_ = std::make_shared<Scene>(Scene{"empty", "full", {}});
};

TEST_F(CompositorTextTest, OnlyTheNewestRequestsPictureIsShown) {
  // first is asked for and finished but not taken when second changes the text; the picture
  // must then be second's alone, as if both had come within one frame.
  struct Case {
    const char* name;
    TextTarget target;
    Step first, second;
    std::vector<Step> then;  // afterwards, on both
  };
  const std::string second_text = "Second, a longer text";
  const Case cases[] = {
      {"ticker",
       TextTarget::Ticker,
       [](Compositor& c) { c.SetTicker(true, "First text", 600.0f); },
       [&](Compositor& c) { c.SetTicker(true, second_text, std::nullopt); },
       {[&](Compositor& c) { c.SetTicker(true, second_text, std::nullopt); },
        [](Compositor& c) { c.SetTicker(false, std::nullopt, std::nullopt); },
        [](Compositor& c) { c.SetTicker(true, std::nullopt, std::nullopt); }}},
      {"card",
       TextTarget::Card,
       [](Compositor& c) { c.SetCard(true, "One", "", "dark"); },
       [](Compositor& c) { c.SetCard(true, "Two", std::nullopt, std::nullopt); },
       {}},
      {"clock mode",
       TextTarget::Clock,
       [](Compositor& c) { c.SetClock(true, "clock", Corner::TopLeft, std::nullopt); },
       [](Compositor& c) { c.SetClock(true, "elapsed", std::nullopt, std::nullopt); },
       {}},
      {"title lines",
       TextTarget::Title,
       [](Compositor& c) { c.SetTitle(true, "One", "Sub", 0, 30); },
       [](Compositor& c) { c.SetTitle(true, "Two", "Sub", 0, 30); },
       {}},
      {"title style",
       TextTarget::Title,
       [](Compositor& c) { c.SetTitle(true, "Title", "Sub", 0, 30); },
       [](Compositor& c) { c.SetTitleStyle("band"); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto comp = Make();
    {
      // The gate holds the text thread for this target until `Pass`. It lives only for this block,
      // so the reference below runs unhindered.
      testing::RasterGate gate(*comp->Text(), c.target);
      c.first(*comp);
      // The first frame requests the first picture; it cannot be finished yet, so the frame is
      // blank.
      EXPECT_TRUE(Blank(FrameOf(*comp)));  // asks for the first picture
      // Lets the first picture finish. The test stops if the gate could not pass it.
      ASSERT_TRUE(gate.Pass());
      // The text changes before any frame has taken the finished first picture.
      c.second(*comp);
      for (int i = 0; i < 3; ++i) {
        // The finished first picture must never be displayed: it belongs to a request that is no
        // longer the newest.
        EXPECT_TRUE(Blank(FrameOf(*comp))) << "the first picture is shown, frame " << i;
      }
      ASSERT_TRUE(gate.Pass());
    }
    // The reference gets both calls back to back, with no frame between them.
    auto ref = Make();
    c.first(*ref);
    c.second(*ref);
    EXPECT_EQ(Differing(FirstVisible(*comp), FirstVisible(*ref)), 0) << "first frame shown";
    ExpectSameFrames(*comp, *ref, 12, "fading in");  // the card's fade is the longest: 12 frames
    // Later steps go to both compositors. For the ticker they are: the same text again, off, then
    // on with no text given, which keeps the earlier text.
    for (size_t i = 0; i < c.then.size(); ++i) {
      c.then[i](*comp);
      c.then[i](*ref);
      ExpectSameFrames(*comp, *ref, 10, "then step " + std::to_string(i));
    }
    EXPECT_FALSE(Blank(FrameOf(*comp))) << "shown in the end";
  }
}

TEST_F(CompositorTextTest, TickerScrollsItsStripOnUntilTheNextTextsArrives) {
  auto comp = Make();
  // The twin stays on the first text, showing how the first strip would have gone on.
  auto twin = Make();  // never gets the next text
  testing::RasterGate gate(*comp->Text(), TextTarget::Ticker);
  comp->SetTicker(true, "Breaking news from the studio", 600.0f);
  twin->SetTicker(true, "Breaking news from the studio", 600.0f);
  // Requests the first strip, then the gate lets it through.
  FrameOf(*comp);
  ASSERT_TRUE(gate.Pass());
  EXPECT_EQ(Differing(FirstVisible(*comp), FirstVisible(*twin)), 0);
  ExpectSameFrames(*comp, *twin, 12, "first text");
  comp->SetTicker(true, "Next", std::nullopt);
  // While the new text is held, `comp` keeps scrolling the old strip exactly as the twin does.
  ExpectSameFrames(*comp, *twin, 3, "while the next text is rastered");
  ASSERT_TRUE(gate.Pass());
  // The next strip starts again from the right edge, with the band drawn all along.
  bool moved = false;
  // After the new strip lands, the band stays drawn in every frame, and at least one frame must
  // differ from the twin's old strip.
  for (int i = 0; i < 3; ++i) {
    const auto img = FrameOf(*comp);
    EXPECT_TRUE(Band(img)) << i;
    moved = moved || Differing(img, FrameOf(*twin)) > 0;
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace brenic::engine::render
