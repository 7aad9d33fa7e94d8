// Layer: one input picture (or the Crop part of it) placed into the Dst rectangle of the canvas.
// Value type, any thread.
#pragma once

#include <cstdint>

#include "core/rect_n.h"

namespace brenic::engine {

struct Layer {
  int32_t Input = 0;  // index into the engine's input list
  RectN Dst;          // canvas fractions
  RectN Crop;         // input fractions
  float Opacity = 1;  // 0..1
  bool Border = false;

  bool operator==(const Layer&) const = default;

  // The whole input over the whole canvas, opaque, without a border.
  static Layer FullFrame(int32_t input) { return Layer{input, {0, 0, 1, 1}, {0, 0, 1, 1}, 1, false}; }
};

}  // namespace brenic::engine
