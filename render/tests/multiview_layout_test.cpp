/*
 * Tests the multiview layout helpers on a 1920x1080 canvas: where each input tile goes, which
 * tally an input gets from the program and preview scenes during a transition, which label texts
 * and boxes are drawn for a language and a preview step-down level, and how a source is
 * letterboxed into a window. Tile rectangles come back normalized, so they are converted to whole
 * pixels before comparing.
 */
#include "render/multiview_layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brenic::engine::render {
namespace {

// A tile in multiview pixels.
struct PxRect {
  int x, y, w, h;
  bool operator==(const PxRect&) const = default;
};
// Scales to 1920x1080 and rounds with lround, so float error in a normalized rect cannot break the
// exact comparison; an X of 0.75 gives 1440.
PxRect Pixels(const RectN& r) {
  return {static_cast<int>(std::lround(r.X * 1920)), static_cast<int>(std::lround(r.Y * 1080)),
          static_cast<int>(std::lround(r.W * 1920)), static_cast<int>(std::lround(r.H * 1080))};
}
// Lets gtest print a mismatched PxRect as "x,y wxh".
std::ostream& operator<<(std::ostream& os, const PxRect& p) {
  return os << p.x << "," << p.y << " " << p.w << "x" << p.h;
}

TEST(MultiviewLayoutTest, TilesFillTheLowerHalfInFoursOrEights) {
  struct Case {
    int n, i;
    PxRect px;
  };
  // Up to 8 tiles the cases expect a four-wide grid of 480x270 starting at y 540, so tile 4 of 5
  // wraps to y 810. From 9 tiles they expect an eight-wide grid of 240x135, so tile 8 of 9 wraps
  // to 0,675. A single tile still takes the 480x270 size.
  const Case cases[] = {
      {5, 0, {0, 540, 480, 270}},    {5, 3, {1440, 540, 480, 270}}, {5, 4, {0, 810, 480, 270}},
      {9, 0, {0, 540, 240, 135}},    {9, 8, {0, 675, 240, 135}},    {16, 7, {1680, 540, 240, 135}},
      {16, 15, {1680, 675, 240, 135}}, {1, 0, {0, 540, 480, 270}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pixels(TileRect(c.i, c.n)), c.px) << c.n << " tiles, #" << c.i;
}

Layer On(int32_t input) {
  Layer layer;
  layer.Input = input;
  return layer;
}

TEST(MultiviewLayoutTest, TallyFollowsTheScenesAndTheTransition) {
  Scene program{"A", "full", {On(0)}};
  Scene preview{"B", "full", {On(1), On(0)}};
  struct Case {
    int input;
    float mix;
    Tally tally;
  };
  // A mix of -1 means no transition, and input 0, which is in both scenes, tallies Program. Mixes
  // of 0 and 0.5 mean a transition is running, and input 1, which is only in preview, is expected
  // to tally Program.
  const Case cases[] = {
      {0, -1, Tally::Program}, {1, -1, Tally::Preview}, {2, -1, Tally::None},
      {1, 0.0f, Tally::Program}, {1, 0.5f, Tally::Program}, {2, 0.5f, Tally::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TileTally(&program, &preview, c.mix, c.input), c.tally) << c.input << " mix " << c.mix;
  }
  EXPECT_EQ(TileTally(nullptr, nullptr, -1, 0), Tally::None);
  EXPECT_EQ(TallyBorder(Tally::Program), 5);
  EXPECT_EQ(TallyBorder(Tally::Preview), 5);
  EXPECT_EQ(TallyBorder(Tally::None), 2);
}

TEST(MultiviewLayoutTest, LabelsInTheChosenLanguage) {
  const std::vector<MultiviewInput> inputs = {{0, "Cam 1"}, {3, "Slides"}};
  struct Case {
    const char* language;
    const char* preview;
    const char* program;
  };
  // Only the exact lowercase "en" gives English labels; "EN", the empty string and "ar" all expect
  // the Arabic ones.
  const Case cases[] = {
      {"en", "PREVIEW · B", "PROGRAM · A"},
      {"EN", "معاينة · B", "على الهواء · A"},
      {"", "معاينة · B", "على الهواء · A"},
      {"ar", "معاينة · B", "على الهواء · A"},
  };
  for (const Case& c : cases) {
    const auto labels = MultiviewLabels(c.language, "B", "A", inputs);
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[0].Text, c.preview);
    EXPECT_EQ(labels[1].Text, c.program);
    EXPECT_TRUE(labels[0].Gold && labels[1].Gold);
    // Input labels are numbered by position in the list, 1 and 2, not by the Input values 0 and 3.
    EXPECT_EQ(labels[2].Text, "1  Cam 1");
    EXPECT_EQ(labels[3].Text, "2  Slides");
    EXPECT_FALSE(labels[2].Gold);
    // The program label covers the top-right quadrant and is gold.
    EXPECT_EQ((MvLabel{960, 0, 960, 540, c.program, true}), labels[1]);
    // The second input label sits on tile 1 of the four-wide grid.
    EXPECT_EQ(labels[3].X, 480);
    EXPECT_EQ(labels[3].Y, 540);
  }
  // From 20 inputs only 18 labels come back, which is two scene labels plus 16 tiles.
  std::vector<MultiviewInput> many(20, MultiviewInput{0, "x"});
  EXPECT_EQ(MultiviewLabels("en", "", "", many).size(), 18u);
}

TEST(MultiviewLayoutTest, ThePreviewLabelSaysWhatTheStepDownDoesToThePreview) {
  const std::vector<MultiviewInput> inputs = {{0, "Cam 1"}};
  struct Case {
    int32_t level;
    const char* english;
    const char* arabic;
  };
  const Case cases[] = {
      {0, "PREVIEW · B", "معاينة · B"},
      {1, "PREVIEW · B · half rate (engine load)", "معاينة · B · نصف المعدل (حمل المحرك)"},
      {2, "PREVIEW · B · quarter rate (engine load)", "معاينة · B · ربع المعدل (حمل المحرك)"},
      {3, "PREVIEW · B · PAUSED (engine load)", "معاينة · B · متوقفة (حمل المحرك)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const auto english = MultiviewLabels("en", "B", "A", inputs, c.level);
    const auto arabic = MultiviewLabels("ar", "B", "A", inputs, c.level);
    EXPECT_EQ(english[0].Text, c.english);
    EXPECT_EQ(arabic[0].Text, c.arabic);
    // Only the preview label changes.
    EXPECT_EQ(english[1].Text, "PROGRAM · A");
    EXPECT_EQ(english[2].Text, "1  Cam 1");
  }
}

TEST(MultiviewLayoutTest, LetterboxKeepsTheAspect) {
  struct Case {
    int sw, sh, ww, wh;
    std::array<float, 4> ndc;
  };
  // Results are left, top, right, bottom in NDC. For 1920x1080 shown in 1280x1024 the picture is
  // 720 pixels high, so the top is 720/1024. For a portrait 1080x1920 source in 1920x1080 the
  // picture is 607.5 pixels wide. A zero source width falls back to the full window.
  const Case cases[] = {
      {1920, 1080, 1280, 1024, {-1, 720.0f / 1024, 1, -720.0f / 1024}},  // bars above and below
      {1920, 1080, 1280, 720, {-1, 1, 1, -1}},
      {1080, 1920, 1920, 1080, {-(1080.0f * 1080 / 1920) / 1920, 1, (1080.0f * 1080 / 1920) / 1920, -1}},
      {0, 1080, 1280, 720, {-1, 1, 1, -1}},
  };
  for (const Case& c : cases) {
    const auto ndc = Letterbox(c.sw, c.sh, c.ww, c.wh);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(ndc[i], c.ndc[i], 1e-5) << c.sw << "x" << c.sh << " in " << c.ww << "x" << c.wh;
  }
}

}  // namespace
}  // namespace brenic::engine::render
