/*
 * Tests Layouts, which builds scenes of layers. Each layer has an input, a destination box on the
 * canvas, a crop of the input, an opacity and a border flag. The tests check the default scenes
 * made for a list of inputs, the PiP, Split and Grid4 geometry, the order of Scene::Inputs, and
 * that preset boxes are inset by a gap that stays the same in pixels on a 16:9 canvas. They also
 * check the exact refusal messages of Preset and how FillCrop crops an input to its box's shape.
 */
#include "core/layouts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brenic::engine {
namespace {

void ExpectRectNear(const RectN& actual, const RectN& expected, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_NEAR(actual.X, expected.X, 1e-6);
  EXPECT_NEAR(actual.Y, expected.Y, 1e-6);
  EXPECT_NEAR(actual.W, expected.W, 1e-6);
  EXPECT_NEAR(actual.H, expected.H, 1e-6);
}

std::vector<std::string> Names(const SceneList& scenes) {
  std::vector<std::string> names;
  for (const ScenePtr& s : scenes) names.push_back(s->Name);
  return names;
}

TEST(LayoutsTest, DefaultsGrowWithTheInputCount) {
  const std::vector<std::string> inputs{"Cam A", "Cam B", "Cam C", "Cam D", "Cam E"};
  const struct {
    size_t count;
    std::vector<std::string> names;
  } cases[] = {
      {1, {"Cam A"}},
      {2, {"Cam A", "Cam B", "PiP Cam A + Cam B", "Split Cam A | Cam B"}},
      {3, {"Cam A", "Cam B", "Cam C", "PiP Cam A + Cam B", "Split Cam A | Cam B"}},
      {4, {"Cam A", "Cam B", "Cam C", "Cam D", "PiP Cam A + Cam B", "Split Cam A | Cam B", "Grid 4"}},
      {5, {"Cam A", "Cam B", "Cam C", "Cam D", "Cam E", "PiP Cam A + Cam B", "Split Cam A | Cam B", "Grid 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Defaults gets the first count input names.
    const SceneList scenes = Layouts::Defaults({inputs.begin(), inputs.begin() + static_cast<long>(c.count)});
    EXPECT_EQ(Names(scenes), c.names);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(scenes[i]->Layout, "full");
      EXPECT_EQ(scenes[i]->Layers, std::vector<Layer>{Layer::FullFrame(static_cast<int32_t>(i))});
    }
    // From two inputs on, the PiP of the first two follows the per-input full scenes, then the
    // Split. Grid 4 appears from four inputs, and a fifth input adds only its own full scene.
    if (c.count >= 2) {
      const Scene& pip = *scenes[c.count];
      EXPECT_EQ(pip.Layout, "pip");
      EXPECT_EQ(pip.Inputs(), (std::vector<int32_t>{0, 1}));
      // x is 1 - 0.03 - 0.3. y is 0.03 * 16/9, so at 1920 x 1080 both gaps come to 57.6 pixels.
      ExpectRectNear(pip.Layers[1].Dst, {1 - 0.03f - 0.3f, 0.03f * 16 / 9, 0.3f, 0.3f}, "top right inset");
      EXPECT_EQ(scenes[c.count + 1]->Layout, "split");
    }
  }
  EXPECT_TRUE(Layouts::Defaults({}).empty());
}

// The inset keeps the same pixel gap to both canvas edges at 1920 x 1080 (0.03 x 1920 = 57.6).
TEST(LayoutsTest, PipInsetSitsInItsCornerWithEqualPixelGaps) {
  const struct {
    PipCorner corner;
    bool right, top;
  } cases[] = {
      {PipCorner::TopRight, true, true},
      {PipCorner::TopLeft, false, true},
      {PipCorner::BottomRight, true, false},
      {PipCorner::BottomLeft, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.corner));
    const Scene s = Layouts::Pip("p", 3, 5, c.corner, 0.3f, 0.03f);
    ASSERT_EQ(s.Layers.size(), 2u);
    EXPECT_EQ(s.Layers[0], Layer::FullFrame(3));
    const Layer& inset = s.Layers[1];
    EXPECT_EQ(inset.Input, 5);
    EXPECT_TRUE(inset.Border);
    EXPECT_EQ(inset.Opacity, 1);
    EXPECT_EQ(inset.Crop, (RectN{0, 0, 1, 1}));
    EXPECT_EQ(inset.Dst.W, 0.3f);
    EXPECT_EQ(inset.Dst.H, 0.3f);
    // Each gap is measured from the two canvas edges of the chosen corner.
    const double gap_x = (c.right ? 1 - inset.Dst.Right() : inset.Dst.X) * 1920;
    const double gap_y = (c.top ? inset.Dst.Y : 1 - inset.Dst.Bottom()) * 1080;
    EXPECT_NEAR(gap_x, 57.6, 1e-3);
    EXPECT_NEAR(gap_y, 57.6, 1e-3);
  }
}

TEST(LayoutsTest, SplitAndGrid4Geometry) {
  const Scene split = Layouts::Split("s", 4, 2);
  EXPECT_EQ(split.Layout, "split");
  // Each half-width, full-height box shows the middle half of its input's width, so the picture is
  // not squeezed.
  EXPECT_EQ(split.Layers, (std::vector<Layer>{{4, {0, 0, 0.5f, 1}, {0.25f, 0, 0.5f, 1}, 1, false},
                                              {2, {0.5f, 0, 0.5f, 1}, {0.25f, 0, 0.5f, 1}, 1, false}}));
  const Scene grid = Layouts::Grid4("g", 7, 6, 5, 4);
  EXPECT_EQ(grid.Layout, "grid4");
  const RectN full{0, 0, 1, 1};
  // Quarter boxes keep the canvas shape, so each one shows its whole input.
  EXPECT_EQ(grid.Layers, (std::vector<Layer>{{7, {0, 0, 0.5f, 0.5f}, full, 1, false},
                                             {6, {0.5f, 0, 0.5f, 0.5f}, full, 1, false},
                                             {5, {0, 0.5f, 0.5f, 0.5f}, full, 1, false},
                                             {4, {0.5f, 0.5f, 0.5f, 0.5f}, full, 1, false}}));
}

TEST(LayoutsTest, SceneInputsAreDistinctInOrderOfFirstAppearance) {
  Scene s{"s",
          "custom",
          {Layer::FullFrame(2), Layer::FullFrame(0), Layer::FullFrame(2), Layer::FullFrame(1), Layer::FullFrame(0)}};
  // Duplicates are dropped and the first appearance sets the order: 2, 0, 1.
  EXPECT_EQ(s.Inputs(), (std::vector<int32_t>{2, 0, 1}));
  // over2 given the same input twice lists it once.
  EXPECT_EQ(Layouts::Preset("o", "over2", {3, 3}).Inputs(), std::vector<int32_t>{3});
}

TEST(LayoutsTest, PresetBoxesFollowTheGapRule) {
  // kGx is a 0.004 side gap and kGy is that gap times 16/9. kGw and kGh are twice each, because a
  // box loses the gap on both sides.
  constexpr double kGx = 0.004, kGy = 0.0071111117, kGw = 0.008, kGh = 0.014222223;
  constexpr double kThird = 1.0 / 3, kTwoThirds = 2.0 / 3;
  const auto gapped = [&](double x, double y, double w, double h) {
    return RectN{static_cast<float>(x + kGx), static_cast<float>(y + kGy), static_cast<float>(w - kGw),
                 static_cast<float>(h - kGh)};
  };
  const struct {
    const char* preset;
    std::vector<RectN> boxes;
  } cases[] = {
      {"split2", {gapped(0, 0, 0.5, 1), gapped(0.5, 0, 0.5, 1)}},
      {"stack2", {gapped(0, 0, 1, 0.5), gapped(0, 0.5, 1, 0.5)}},
      {"trio", {gapped(0, 0, 0.5, 1), gapped(0.5, 0, 0.5, 0.5), gapped(0.5, 0.5, 0.5, 0.5)}},
      {"grid4",
       {gapped(0, 0, 0.5, 0.5), gapped(0.5, 0, 0.5, 0.5), gapped(0, 0.5, 0.5, 0.5), gapped(0.5, 0.5, 0.5, 0.5)}},
      {"main3",
       {gapped(0, 0, kTwoThirds, 1), gapped(kTwoThirds, 0, kThird, kThird), gapped(kTwoThirds, kThird, kThird, kThird),
        gapped(kTwoThirds, kTwoThirds, kThird, kThird)}},
      {"main2",
       {gapped(0, 0, kTwoThirds, 1), gapped(kTwoThirds, 0, kThird, 0.5), gapped(kTwoThirds, 0.5, kThird, 0.5)}},
      {"over2", {{0, 0, 1, 1}, {0, 0, 1, 1}}},
  };
  // The table must list every preset in the same order as Layouts::Presets, since they are matched
  // by index.
  ASSERT_EQ(std::size(cases), Layouts::Presets.size());
  for (size_t p = 0; p < std::size(cases); ++p) {
    const auto& c = cases[p];
    SCOPED_TRACE(c.preset);
    EXPECT_EQ(Layouts::Presets[p].Name, c.preset);
    EXPECT_EQ(static_cast<size_t>(Layouts::Presets[p].Pictures), c.boxes.size());
    const std::vector<RectN> boxes = Layouts::PresetBoxes(c.preset);
    ASSERT_EQ(boxes.size(), c.boxes.size());
    // over2 boxes are not gapped: both pictures cover the whole canvas.
    for (size_t i = 0; i < boxes.size(); ++i) ExpectRectNear(boxes[i], c.boxes[i], "box " + std::to_string(i));

    std::vector<int32_t> inputs;
    for (size_t i = 0; i < boxes.size(); ++i) inputs.push_back(static_cast<int32_t>(10 + i));
    const Scene scene = Layouts::Preset("My layout", c.preset, inputs);
    EXPECT_EQ(scene.Name, "My layout");
    EXPECT_EQ(scene.Layout, c.preset);
    ASSERT_EQ(scene.Layers.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
      // Each layer takes the next input, its box and FillCrop of that box, at opacity 1 and with
      // no border.
      EXPECT_EQ(scene.Layers[i], (Layer{inputs[i], boxes[i], Layouts::FillCrop(boxes[i]), 1, false}));
    }
  }
}

TEST(LayoutsTest, PresetRefusalsCarryTheExactText) {
  const struct {
    const char* preset;
    std::vector<int32_t> inputs;
    const char* message;
  } cases[] = {
      {"trio", {0, 1}, "trio takes 3 pictures"},
      {"grid4", {0, 1, 2, 3, 4}, "grid4 takes 4 pictures"},
      {"Split2", {0, 1}, "unknown layout Split2"},
      {"", {}, "unknown layout "},
  };
  // A wrong picture count gives "<name> takes <n> pictures". Names are case sensitive, and an
  // empty name still gets the trailing space after "unknown layout".
  for (const auto& c : cases) {
    try {
      Layouts::Preset("x", c.preset, c.inputs);
      ADD_FAILURE() << c.preset << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A trailing space is not trimmed, so "grid4 " is unknown.
  EXPECT_THROW(Layouts::PresetBoxes("grid4 "), std::invalid_argument);
}

TEST(LayoutsTest, FillCropTakesTheMiddleOfTheInput) {
  const struct {
    RectN box;
    RectN crop;
  } cases[] = {
      // a = 0.492 / 0.98577778 = 0.49910: the middle half in width
      {{0.004f, 0.0071111117f, 0.492f, 0.98577778f}, {0.2504509f, 0, 0.4990983f, 1}},
      {{0.1f, 0.1f, 0.5f, 0.5f}, {0, 0, 1, 1}},
      {{0, 0, 0.5f, 0.5002f}, {0, 0, 1, 1}},  // |a - 1| < 0.001 counts as the canvas's shape
      // "stack2": a = 0.992 / 0.48577778 = 2.04208, the middle in height
      {{0.004f, 0.0071111117f, 0.992f, 0.48577778f}, {0, 0.2551523f, 1, 0.4896953f}},
  };
  // a is the box's W over H on the canvas. Below 1 the crop keeps width a, centred: (1 - 0.4991) /
  // 2 = 0.2505. Above 1 it keeps height 1 / a = 0.4897, centred at 0.2552.
  for (const auto& c : cases) ExpectRectNear(Layouts::FillCrop(c.box), c.crop, "fill crop");
}

}  // namespace
}  // namespace brenic::engine
