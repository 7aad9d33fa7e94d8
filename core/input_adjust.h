// InputAdjust: the per-input picture adjustment the compositor applies (flips, colour, zoom and
// pan, side crops). The default is the neutral value. Value type, any thread.
#pragma once

namespace brenic::engine {

struct RectN;

struct InputAdjust {
  bool FlipH = false;
  bool FlipV = false;
  float Brightness = 0;  // -1..1, 0 = unchanged
  float Contrast = 0;    // -1..1
  float Saturation = 0;  // -1..1
  float Sharpness = 0;   // 0..1
  float Zoom = 1;        // 1..4, 1 = unchanged
  float PanX = 0;        // -1..1: where the zoomed window sits
  float PanY = 0;
  float CropL = 0, CropT = 0, CropR = 0, CropB = 0;  // 0..0.45 of the input each

  // Source texture coordinates; left > right after a horizontal flip, top > bottom after a
  // vertical one.
  struct UvRect {
    float ULeft, VTop, URight, VBottom;
  };

  bool operator==(const InputAdjust&) const = default;

  // Equal to the neutral value (so NaN anywhere is not none).
  bool IsNone() const;
  // A colour field differs from 0 (a NaN counts); the compositor then uses its adjusting shader.
  bool NeedsColour() const;
  // Fields clamped to their ranges, NaN kept; a Zoom of exactly 0 (unset) becomes 1.
  InputAdjust Clamped() const;
  // The texture window for a layer with this crop: the adjustment's side crops apply inside the
  // layer crop, zoom shrinks the window about its centre and pan moves it up to the cropped edge.
  // A Zoom <= 0 counts as 1.
  UvRect Uv(const RectN& crop) const;
};

}  // namespace brenic::engine
