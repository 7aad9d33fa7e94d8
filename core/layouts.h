// Layouts: builders of the start-up scenes and of the named preset layouts that clients create by
// command. Geometry is in canvas fractions for a 16:9 canvas and computed in float, as the fields
// are. Pure functions, any thread; they throw std::invalid_argument for a bad preset request.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/rect_n.h"
#include "core/scene.h"

namespace brenic::engine {

// The builders' inset corner. Its order differs from the overlays' corner enumeration: never
// convert between the two by cast.
enum class PipCorner : int32_t { TopRight = 0, TopLeft = 1, BottomRight = 2, BottomLeft = 3 };

struct LayoutPreset {
  std::string_view Name;
  int32_t Pictures;
};

class Layouts {
 public:
  // Preset names (exact spelling) and how many pictures each takes, in the documents' order.
  static constexpr std::array<LayoutPreset, 7> Presets{{
      {"split2", 2},
      {"stack2", 2},
      {"trio", 3},
      {"grid4", 4},
      {"main3", 4},
      {"main2", 3},
      {"over2", 2},
  }};

  // Layout "full": the input over the whole canvas.
  static Scene Full(std::string name, int32_t input);
  // Layout "pip": background full frame, inset of size x size canvas fractions with a border, in
  // the corner; margin is a fraction of the canvas width, and the vertical gap has the same pixels.
  static Scene Pip(std::string name, int32_t background, int32_t inset, PipCorner corner, float size, float margin);
  // Layout "split": each half shows the middle half of its input.
  static Scene Split(std::string name, int32_t left, int32_t right);
  // Layout "grid4": four quarters without gaps, full crops.
  static Scene Grid4(std::string name, int32_t a, int32_t b, int32_t c, int32_t d);

  // The preset's boxes in layer order, after the gap rule (except "over2"). Throws
  // std::invalid_argument("unknown layout " + preset) for a name not in Presets.
  static std::vector<RectN> PresetBoxes(std::string_view preset);
  // The crop that fills box without distortion: the middle of the input in width or height.
  static RectN FillCrop(const RectN& box);
  // A scene with Layout = preset and one layer per box. Throws std::invalid_argument
  // (preset + " takes " + count + " pictures") when inputs has another size.
  static Scene Preset(std::string scene_name, std::string_view preset, const std::vector<int32_t>& inputs);

  // The start-up scenes: one full scene per input named after it; with two or more inputs a PiP
  // and a split of the first two; with four or more "Grid 4".
  static SceneList Defaults(const std::vector<std::string>& input_names);
};

}  // namespace brenic::engine
