/*
 * Lays out the multiview: the preview and program boxes and a grid of input tiles in the lower
 * half. It also gives each tile its tally colour and border, builds the label texts and rectangles
 * in pixels, and converts normalised rectangles to clip space. Every function depends only on its
 * arguments.
 */
#include "render/multiview_layout.h"

#include <algorithm>
#include <array>

namespace brenic::engine::render {

namespace {
// A null scene uses no input.
bool Uses(const Scene* scene, int32_t input) {
  if (!scene) return false;
  return std::any_of(scene->Layers.begin(), scene->Layers.end(), [&](const Layer& l) { return l.Input == input; });
}

// What the step-down does to the preview, after its scene name; nothing at level 0.
std::string StepDownNote(int32_t step_down, bool english) {
  if (step_down <= 0) return {};
  switch (step_down) {
    case 1:
      return english ? " · half rate (engine load)" : " · نصف المعدل (حمل المحرك)";
    case 2:
      return english ? " · quarter rate (engine load)" : " · ربع المعدل (حمل المحرك)";
    // Every level from 3 up gives the paused note.
    default:
      return english ? " · PAUSED (engine load)" : " · متوقفة (حمل المحرك)";
  }
}
}  // namespace

RectN TileRect(int i, int n) {
  // Four columns for up to eight tiles, eight columns from nine on. Index 5 of 6 tiles sits at x
  // 0.25, y 0.75, a quarter wide, because rows start halfway down.
  const int c = n < 9 ? 4 : 8;
  const float size = 1.0f / static_cast<float>(c);
  return {static_cast<float>(i % c) * size, static_cast<float>(i / c) * size + 0.5f, size, size};
}

Tally TileTally(const Scene* program, const Scene* preview, float mix, int32_t input) {
  // A non-negative mix counts preview layers as Program too, so Preview only shows when mix is
  // negative.
  if (Uses(program, input) || (mix >= 0 && Uses(preview, input))) return Tally::Program;
  if (Uses(preview, input)) return Tally::Preview;
  return Tally::None;
}

MultiviewColor TallyColor(Tally tally) {
  switch (tally) {
    case Tally::Program:
      return kProgramRed;
    case Tally::Preview:
      return kPreviewGreen;
    default:
      return kTileGrey;
  }
}

int TallyBorder(Tally tally) { return tally == Tally::None ? 2 : 5; }

std::vector<MvLabel> MultiviewLabels(const std::string& language, const std::string& preview_scene,
                                     const std::string& program_scene, std::span<const MultiviewInput> inputs,
                                     int32_t step_down) {
  // Any language but "en" gets the other texts.
  const bool english = language == "en";
  auto pixels = [](const RectN& r) {
    return MvLabel{r.X * kMultiviewWidth, r.Y * kMultiviewHeight, r.W * kMultiviewWidth, r.H * kMultiviewHeight, {}, false};
  };
  std::vector<MvLabel> labels;
  MvLabel preview = pixels(kPreviewBox);
  preview.Text = (english ? "PREVIEW · " : "معاينة · ") + preview_scene + StepDownNote(step_down, english);
  preview.Gold = true;
  labels.push_back(std::move(preview));
  MvLabel program = pixels(kProgramBox);
  program.Text = (english ? "PROGRAM · " : "على الهواء · ") + program_scene;
  program.Gold = true;
  labels.push_back(std::move(program));
  // Tiles are capped at kMultiviewMaxTiles, and that capped count picks the grid, so the labels
  // line up with TileRect's columns.
  const int n = std::min<int>(static_cast<int>(inputs.size()), kMultiviewMaxTiles);
  for (int i = 0; i < n; ++i) {
    MvLabel tile = pixels(TileRect(i, n));
    tile.Text = std::to_string(i + 1) + "  " + inputs[static_cast<size_t>(i)].Name;
    labels.push_back(std::move(tile));
  }
  return labels;
}

std::array<float, 4> Letterbox(int32_t source_w, int32_t source_h, int32_t window_w, int32_t window_h) {
  // Degenerate sizes fill the whole clip space.
  if (source_w <= 0 || source_h <= 0 || window_w <= 0 || window_h <= 0) return {-1, 1, 1, -1};
  const double k = std::min(static_cast<double>(window_w) / source_w, static_cast<double>(window_h) / source_h);
  const float hw = static_cast<float>(source_w * k / window_w);
  const float hh = static_cast<float>(source_h * k / window_h);
  // Left, top, right, bottom. Example: a 1920 x 1080 source in a 1000 x 1000 window gives k
  // 0.5208, so the result is {-1, 0.5625, 1, -0.5625}.
  return {-hw, hh, hw, -hh};
}

std::array<float, 4> NdcOf(const RectN& r, float inset_px, int32_t w, int32_t h) {
  // Insets are in pixels and become fractions per axis. Y flips because normalised rectangles grow
  // downward while clip space grows upward.
  const float x0 = r.X + inset_px / static_cast<float>(w);
  const float y0 = r.Y + inset_px / static_cast<float>(h);
  const float x1 = r.X + r.W - inset_px / static_cast<float>(w);
  const float y1 = r.Y + r.H - inset_px / static_cast<float>(h);
  return {2 * x0 - 1, 1 - 2 * y0, 2 * x1 - 1, 1 - 2 * y1};
}

}  // namespace brenic::engine::render
