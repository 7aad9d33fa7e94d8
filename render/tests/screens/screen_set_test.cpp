// The screens step against real windows: the multiview picture and the letterboxed program.
#include "render/screen_set.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/switcher_frame.h"
#include "render/shaders.h"
#include "render/text_overlay.h"
#include "render/text_worker.h"
#include "render/tests/gpu_test_util.h"
#include "render/tests/raster_gate.h"
#include "render/tests/screens/x_fixture.h"

namespace brenic::engine::render {
namespace {

using platform::gl::GlTexture;
using testing::WaitFor;
using testing::XFixture;
using Rgb = std::array<int, 3>;

// Builds a w × h RGBA8 texture of one colour, always fully opaque; the byte count w * h * 4 is
// worked out in int before the cast.
GlTexture Solid(int w, int h, Rgb c) {
  std::vector<uint8_t> px(static_cast<size_t>(w * h * 4));
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<uint8_t>(c[0]);
    px[i + 1] = static_cast<uint8_t>(c[1]);
    px[i + 2] = static_cast<uint8_t>(c[2]);
    px[i + 3] = 255;
  }
  return testing::MakeTexture(GL_RGBA8, GL_RGBA, w, h, px);
}

// A layer that sets only its input, leaving every other field at its default.
Layer On(int32_t input) {
  Layer layer;
  layer.Input = input;
  return layer;
}

// True when each of the three channels is within 2 of the wanted value, which allows for rounding
// and filtering on the GPU.
bool Near(Rgb a, Rgb b) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > 2) return false;
  }
  return true;
}

// Colours the screens are expected to draw: red and green tally borders, grey for a tile that is
// neither on program nor on preview, and amber for the program border while a transition runs.
constexpr Rgb kRed{219, 33, 33}, kGreen{33, 184, 77}, kGrey{41, 41, 46}, kAmber{145, 93, 50};
// Fill colours of the four source textures, so a probe shows which source it landed on.
constexpr Rgb kProgram{100, 100, 100}, kPreview{50, 50, 50}, kInput{200, 200, 0}, kSlate{0, 0, 255};

// The program is 1920 × 1080 and the preview is half that size; scene A puts input 0 on program
// and scene B puts input 1 on preview. XFixture is constructed first, so *device already exists
// for these members. The destructor disposes the screens and the shaders before XFixture's
// destructor disposes the device.
struct MultiviewFixture : XFixture {
  Shaders shaders{*device};
  GlTexture program = Solid(1920, 1080, kProgram);
  GlTexture preview = Solid(960, 540, kPreview);
  GlTexture input = Solid(64, 36, kInput);
  GlTexture slate = Solid(64, 36, kSlate);
  ScreenSet screens{*device};
  std::shared_ptr<const Scene> pgm = std::make_shared<Scene>(Scene{"A", "full", {On(0)}});
  std::shared_ptr<const Scene> pvw = std::make_shared<Scene>(Scene{"B", "full", {On(1)}});
  SwitcherFrame frame;

  MultiviewFixture() {
    frame.Program = pgm;
    frame.Preview = pvw;
  }
  ~MultiviewFixture() {
    screens.Dispose();
    shaders.Dispose();
  }
  // Builds fresh sources on every call, so a test can change one field, such as PreviewStepDown,
  // without touching the fixture.
  ScreenSources Sources() {
    ScreenSources s;
    s.Programs = &shaders;
    s.Frame = &frame;
    s.Program = program.Name();
    s.ProgramWidth = 1920;
    s.ProgramHeight = 1080;
    s.Preview = preview.Name();
    s.PreviewWidth = 960;
    s.PreviewHeight = 540;
    for (int i = 0; i < 4; ++i) s.Pictures[static_cast<size_t>(i)] = input.Name();  // input 4 has none
    s.Slate = slate.Name();
    return s;
  }
};

TEST(ScreenSetTest, MultiviewShowsBoxesTilesAndTally) {
  MultiviewFixture f;
  auto window = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Multiview, std::nullopt, "mv");
  f.screens.AddScreen(window);
  // Five named inputs with pictures only for 0 to 3, so tile 4 falls back to the slate and later
  // places stay empty.
  f.screens.SetMultiviewInputs({{0, "Cam 1"}, {1, "Cam 2"}, {2, "Cam 3"}, {3, "Cam 4"}, {4, "Cam 5"}}, "en");
  struct Probe {
    int x, y;
    Rgb still, mixing;  // without and with a transition running
  };
  // Layout read from the probes: the preview box fills the top-left 960 × 540 and the program box
  // the top-right. Tiles are 480 wide, four to a row, in rows starting at y 540 and 810. So (963,
  // 600) is inside tile 2, and (1200, 945) is where a seventh tile would go.
  const Probe probes[] = {
      {2, 2, kGreen, kGreen},            // preview box border (6 px)
      {480, 270, kPreview, kPreview},    // preview box inside
      {963, 2, kRed, kAmber},            // program box border
      {1440, 270, kProgram, kProgram},   // program box inside
      {3, 600, kRed, kRed},              // tile 0: on program, 5 px border
      {6, 600, kInput, kInput},
      {483, 600, kGreen, kRed},          // tile 1: on preview; red while the transition runs
      {961, 600, kGrey, kGrey},          // tile 2: neither, 2 px border
      {963, 600, kInput, kInput},
      {240, 945, kSlate, kSlate},        // tile 4: no picture
      {1200, 945, {8, 8, 9}, {8, 8, 9}}, // an empty place: the background
  };
  // Mix -1 means no transition, and 0.5 means halfway through one. While mixing, the program
  // border turns amber and the tile of the preview input turns red, because it is going on air.
  for (bool mixing : {false, true}) {
    SCOPED_TRACE(mixing ? "mixing" : "still");
    // The same sources are stepped in both passes; only the mix differs.
    f.frame.Mix = mixing ? 0.5f : -1;
    f.screens.Step(f.Sources());
    ASSERT_NE(f.screens.MultiviewTexture(), nullptr);
    const auto px = testing::ReadBack(*f.screens.MultiviewTexture(), GL_RGBA);
    ASSERT_EQ(px.size(), 1920u * 1080u * 4u);
    for (const Probe& p : probes) {
      // Row-major with 4 bytes per pixel, e.g. (483, 600) gives (600 * 1920 + 483) * 4 = 4609932.
      const size_t i = static_cast<size_t>((p.y * 1920 + p.x) * 4);
      const Rgb got{px[i], px[i + 1], px[i + 2]};
      const Rgb want = mixing ? p.mixing : p.still;
      EXPECT_TRUE(Near(got, want)) << p.x << "," << p.y << ": " << got[0] << " " << got[1] << " " << got[2];
    }
  }
  // One multiview frame for each of the two Step calls above.
  EXPECT_EQ(f.screens.MultiviewFrames(), 2);
  // While the engine renders no preview the box is black, not the last preview picture; a lower
  // step-down still shows it.
  for (const auto& [level, inside] : {std::pair{3, Rgb{0, 0, 0}}, std::pair{2, kPreview}}) {
    SCOPED_TRACE(level);
    f.frame.Mix = -1;
    ScreenSources sources = f.Sources();
    // Only the step-down changes between the two passes. The border stays green and the program
    // box is unaffected at both levels.
    sources.PreviewStepDown = level;
    f.screens.Step(sources);
    const auto px = testing::ReadBack(*f.screens.MultiviewTexture(), GL_RGBA);
    for (const auto& [x, y, want] : {std::tuple{480, 270, inside}, std::tuple{2, 2, kGreen},
                                     std::tuple{1440, 270, kProgram}}) {
      const size_t i = static_cast<size_t>((y * 1920 + x) * 4);
      const Rgb got{px[i], px[i + 1], px[i + 2]};
      EXPECT_TRUE(Near(got, want)) << x << "," << y << ": " << got[0] << " " << got[1] << " " << got[2];
    }
  }
  // The window shows it, the right way up (the preview box is top left).
  const int64_t shown = window->Presented();
  // Keeps stepping until the window has presented two more frames, so the pixels read back come
  // from the current sources rather than an older frame.
  ASSERT_TRUE(WaitFor([&] {
    f.screens.Step(f.Sources());
    return window->Presented() >= shown + 2;
  }));
  // Probes in the top quarter of the window: the preview colour must be on the left and the
  // program colour on the right, as in the multiview layout.
  EXPECT_TRUE(Near(f.Pixel(window->WindowId(), 240, 135), kPreview));
  EXPECT_TRUE(Near(f.Pixel(window->WindowId(), 720, 135), kProgram));
}

TEST(ScreenSetTest, LabelsAreRedrawnOnlyWhenTheyChange) {
  MultiviewFixture f;
  // The worker rasterises the labels; the screens reach it only through sources.Text.
  TextWorker text(std::make_unique<TextOverlay>());
  auto window = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Multiview, std::nullopt, "mv");
  f.screens.AddScreen(window);
  f.screens.SetMultiviewInputs({{0, "Cam 1"}}, "en");
  ScreenSources sources = f.Sources();
  sources.Text = &text;
  // Five identical steps must produce only the first label draw.
  for (int i = 0; i < 5; ++i) f.screens.Step(sources);
  EXPECT_EQ(f.screens.LabelDraws(), 1);
  // A new scene object named C replaces A; the change must trigger exactly one redraw across the
  // next three steps.
  f.frame.Program = std::make_shared<Scene>(Scene{"C", "full", {On(0)}});  // a scene name changed
  for (int i = 0; i < 3; ++i) f.screens.Step(sources);
  EXPECT_EQ(f.screens.LabelDraws(), 2);
  // A new input list with a new language also counts as one redraw.
  f.screens.SetMultiviewInputs({{0, "Cam 1"}, {1, "Cam 2"}}, "ar");  // dirty
  f.screens.Step(sources);
  EXPECT_EQ(f.screens.LabelDraws(), 3);
  sources.PreviewStepDown = 3;  // the preview label tells the step-down
  for (int i = 0; i < 3; ++i) f.screens.Step(sources);
  EXPECT_EQ(f.screens.LabelDraws(), 4);
  sources.PreviewStepDown = 2;
  f.screens.Step(sources);
  EXPECT_EQ(f.screens.LabelDraws(), 5);
  // The screens are disposed before the text worker is stopped.
  f.screens.Dispose();
  text.Stop();
}

TEST(ScreenSetTest, OnlyTheNewestLabelsAreShown) {
  MultiviewFixture f;
  TextWorker text(std::make_unique<TextOverlay>());
  // The gate holds back multiview label rasterisation until Pass is called, so the test decides
  // when a requested label image arrives.
  testing::RasterGate gate(text, TextTarget::MultiviewLabels);
  auto window = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Multiview, std::nullopt, "mv");
  f.screens.AddScreen(window);
  f.screens.SetMultiviewInputs({{0, "Cam 1"}}, "en");
  ScreenSources sources = f.Sources();
  sources.Text = &text;
  // Left in the preview box's label bar, away from its centred text.
  auto bar = [&] {
    f.screens.Step(sources);
    const auto px = testing::ReadBack(*f.screens.MultiviewTexture(), GL_RGBA);
    const size_t i = static_cast<size_t>((516 * 1920 + 10) * 4);
    return !Near({px.at(i), px.at(i + 1), px.at(i + 2)}, kPreview);
  };
  // The first step asks for labels, but nothing can be shown while the gate holds them.
  EXPECT_FALSE(bar());  // asks for the English labels
  ASSERT_TRUE(gate.Pass());
  // Changing the language makes the labels already asked for out of date.
  f.screens.SetMultiviewInputs({{0, "Cam 1"}}, "ar");
  // After the gate passed the English request, its result must be dropped because the language has
  // changed, so the bar still stays empty.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bar()) << "labels asked for before the change, step " << i;
  ASSERT_TRUE(gate.Pass());
  // Only after the request made after the change is passed does the bar appear.
  EXPECT_TRUE(bar());
  f.screens.Dispose();
}

TEST(ScreenSetTest, ProgramIsLetterboxedIntoItsWindow) {
  MultiviewFixture f;
  auto window = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Program, std::nullopt, "pgm");
  f.screens.AddScreen(window);
  const uint32_t size[] = {400, 400};
  // The test's own X connection resizes the window, as a window manager would; the flush sends the
  // request to the server.
  xcb_configure_window(f.peer->Get(), window->WindowId(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_flush(f.peer->Get());
  // Waits until the output has picked up the new width, presented at least three frames and shows
  // the program at the centre.
  ASSERT_TRUE(WaitFor([&] {
    f.screens.Step(f.Sources());
    return window->Width() == 400 && window->Presented() >= 3 && Near(f.Pixel(window->WindowId(), 200, 200), kProgram);
  }));
  // 1920 x 1080 in 400 x 400: 400 x 225, bars of 87 above and below.
  EXPECT_TRUE(Near(f.Pixel(window->WindowId(), 200, 80), {0, 0, 0}));
  // Rows 80, 95 and 320 sit in the top bar, inside the 87..312 picture and in the bottom bar.
  EXPECT_TRUE(Near(f.Pixel(window->WindowId(), 200, 95), kProgram));
  EXPECT_TRUE(Near(f.Pixel(window->WindowId(), 200, 320), {0, 0, 0}));
  // With only a program window open, no multiview frame is drawn.
  EXPECT_EQ(f.screens.MultiviewFrames(), 0);
  // Removing the screen closes its window and drops it from the list.
  f.screens.RemoveScreen(window);
  EXPECT_TRUE(window->Closed());
  EXPECT_TRUE(f.screens.Screens()->empty());
}

TEST(ScreenSetTest, PreviewIsWantedOnlyByAnOpenPreviewOrMultiviewWindow) {
  MultiviewFixture f;
  // With no screens at all, no preview is wanted.
  EXPECT_FALSE(f.screens.ScreensWantPreview());
  auto program = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Program, std::nullopt, "p");
  f.screens.AddScreen(program);
  EXPECT_FALSE(f.screens.ScreensWantPreview());
  auto preview = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Preview, std::nullopt, "v");
  f.screens.AddScreen(preview);
  EXPECT_TRUE(f.screens.ScreensWantPreview());
  // A closed preview window no longer counts.
  preview->MarkClosed();
  EXPECT_FALSE(f.screens.ScreensWantPreview());
  auto multiview = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Multiview, std::nullopt, "m");
  f.screens.AddScreen(multiview);
  EXPECT_TRUE(f.screens.ScreensWantPreview());
  // Dispose closes every screen left, and afterwards nothing wants the preview.
  f.screens.Dispose();
  EXPECT_TRUE(program->Closed() && multiview->Closed());
  EXPECT_FALSE(f.screens.ScreensWantPreview());
}

}  // namespace
}  // namespace brenic::engine::render
