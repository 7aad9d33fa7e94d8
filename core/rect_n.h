// RectN: a rectangle in normalised units (0..1 across the canvas, or across the input for crops),
// origin at the top left. Value type, any thread.
#pragma once

namespace brenic::engine {

struct RectN {
  float X = 0;
  float Y = 0;
  float W = 0;
  float H = 0;

  bool operator==(const RectN&) const = default;

  float Right() const { return X + W; }
  float Bottom() const { return Y + H; }
};

}  // namespace brenic::engine
