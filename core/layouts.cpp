/*
 * Builds scenes from fixed geometry: the four named layouts, the preset layouts, and the start-up
 * scene list. Preset takes the boxes from PresetBoxes, which applies the gap rule, gives each box
 * a FillCrop so its picture is not distorted, and pairs boxes with inputs by position. Defaults
 * wraps each built scene in a shared pointer to const, matching the rule that shared scenes stay
 * unchanged.
 */
#include "core/layouts.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace brenic::engine {

namespace {

constexpr RectN kFull{0, 0, 1, 1};
constexpr float kThird = 1.0f / 3.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;

// A gap of 0.004 of the canvas width on every side, and the same pixels vertically (x 16 / 9).
RectN Gapped(RectN r) { return {r.X + 0.004f, r.Y + 0.0071111117f, r.W - 0.008f, r.H - 0.014222223f}; }

// Opaque and borderless, like FullFrame but with any boxes.
Layer Placed(int32_t input, RectN dst, RectN crop) { return Layer{input, dst, crop, 1, false}; }

}  // namespace

Scene Layouts::Full(std::string name, int32_t input) {
  return Scene{std::move(name), "full", {Layer::FullFrame(input)}};
}

Scene Layouts::Pip(std::string name, int32_t background, int32_t inset, PipCorner corner, float size, float margin) {
  const bool right = corner == PipCorner::TopRight || corner == PipCorner::BottomRight;
  const bool top = corner == PipCorner::TopRight || corner == PipCorner::TopLeft;
  // Vertical margin with the same pixels as the horizontal one on a 16:9 canvas: 0.03 of the width
  // becomes about 0.0533 of the height.
  const float margin_v = margin * 16 / 9;
  // For TopRight, size 0.3 and margin 0.03: x is 0.67 and y about 0.0533. An inset of size by size
  // canvas fractions has the canvas's shape, so the full crop does not distort it.
  const float x = right ? 1 - margin - size : margin;
  const float y = top ? margin_v : 1 - size - margin_v;
  return Scene{
      std::move(name), "pip", {Layer::FullFrame(background), Layer{inset, {x, y, size, size}, kFull, 1, true}}};
}

Scene Layouts::Split(std::string name, int32_t left, int32_t right) {
  // Each half box is 0.5 by 1 of the canvas, and the middle half of the input has that same shape.
  constexpr RectN middle{0.25f, 0, 0.5f, 1};
  return Scene{
      std::move(name), "split", {Placed(left, {0, 0, 0.5f, 1}, middle), Placed(right, {0.5f, 0, 0.5f, 1}, middle)}};
}

Scene Layouts::Grid4(std::string name, int32_t a, int32_t b, int32_t c, int32_t d) {
  return Scene{std::move(name),
               "grid4",
               {Placed(a, {0, 0, 0.5f, 0.5f}, kFull), Placed(b, {0.5f, 0, 0.5f, 0.5f}, kFull),
                Placed(c, {0, 0.5f, 0.5f, 0.5f}, kFull), Placed(d, {0.5f, 0.5f, 0.5f, 0.5f}, kFull)}};
}

std::vector<RectN> Layouts::PresetBoxes(std::string_view preset) {
  std::vector<RectN> boxes;
  if (preset == "split2") {
    boxes = {{0, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}};
  } else if (preset == "stack2") {
    boxes = {{0, 0, 1, 0.5f}, {0, 0.5f, 1, 0.5f}};
  } else if (preset == "trio") {
    boxes = {{0, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}};
  } else if (preset == "grid4") {
    boxes = {{0, 0, 0.5f, 0.5f}, {0.5f, 0, 0.5f, 0.5f}, {0, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}};
  } else if (preset == "main3") {
    boxes = {{0, 0, kTwoThirds, 1},
             {kTwoThirds, 0, kThird, kThird},
             {kTwoThirds, kThird, kThird, kThird},
             {kTwoThirds, kTwoThirds, kThird, kThird}};
  } else if (preset == "main2") {
    boxes = {{0, 0, kTwoThirds, 1}, {kTwoThirds, 0, kThird, 0.5f}, {kTwoThirds, 0.5f, kThird, 0.5f}};
  } else if (preset == "over2") {
    // Returned before the gap loop: both layers cover the whole canvas and the second draws over
    // the first.
    return {kFull, kFull};  // picture over picture: no gaps
  } else {
    // Names are compared exactly, so a different letter case also lands here.
    throw std::invalid_argument("unknown layout " + std::string(preset));
  }
  // Example: split2's left box 0, 0, 0.5, 1 becomes 0.004, about 0.0071, 0.492, about 0.9858.
  for (RectN& box : boxes) box = Gapped(box);
  return boxes;
}

RectN Layouts::FillCrop(const RectN& box) {
  const float a = box.W / box.H;  // 1 = the canvas's shape
  // A box of almost the canvas's shape takes the exact full crop; over2's ungapped full boxes give
  // a of exactly 1.
  if (std::fabs(a - 1) < 0.001f) return kFull;
  // A narrow box keeps the middle of the width: the gapped split2 box has a about 0.499, giving a
  // crop near X 0.2504, W 0.499.
  if (a < 1) return {(1 - a) / 2, 0, a, 1};
  // A wide box keeps the middle of the height: a 1.0195 keeps about 0.981 of it, starting near
  // 0.0096.
  return {0, (1 - 1 / a) / 2, 1, 1 / a};
}

Scene Layouts::Preset(std::string scene_name, std::string_view preset, const std::vector<int32_t>& inputs) {
  const std::vector<RectN> boxes = PresetBoxes(preset);
  // PresetBoxes runs first, so an unknown name reports "unknown layout" before any count mismatch.
  if (inputs.size() != boxes.size()) {
    throw std::invalid_argument(std::string(preset) + " takes " + std::to_string(boxes.size()) + " pictures");
  }
  Scene scene{std::move(scene_name), std::string(preset), {}};
  scene.Layers.reserve(boxes.size());
  // Inputs pair with boxes by position; the same input may fill several boxes.
  for (size_t i = 0; i < boxes.size(); ++i) scene.Layers.push_back(Placed(inputs[i], boxes[i], FillCrop(boxes[i])));
  return scene;
}

SceneList Layouts::Defaults(const std::vector<std::string>& input_names) {
  SceneList scenes;
  const auto add = [&scenes](Scene scene) { scenes.push_back(std::make_shared<const Scene>(std::move(scene))); };
  // The scene's index in this list equals the input's index, and each full scene is named after
  // its input.
  for (size_t i = 0; i < input_names.size(); ++i) add(Full(input_names[i], static_cast<int32_t>(i)));
  if (input_names.size() >= 2) {
    const std::string& a = input_names[0];
    const std::string& b = input_names[1];
    add(Pip("PiP " + a + " + " + b, 0, 1, PipCorner::TopRight, 0.3f, 0.03f));
    add(Split("Split " + a + " | " + b, 0, 1));
  }
  // Grid 4 takes the first four inputs; later inputs appear only in their own full scenes.
  if (input_names.size() >= 4) add(Grid4("Grid 4", 0, 1, 2, 3));
  return scenes;
}

}  // namespace brenic::engine
