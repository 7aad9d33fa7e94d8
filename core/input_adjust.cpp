/*
 * Tests an adjustment for neutrality and colour work, clamps its fields to their ranges, and turns
 * it into a texture window inside a layer crop.
 */
#include "core/input_adjust.h"

#include <utility>

#include "core/clamp_keep_nan.h"
#include "core/rect_n.h"

namespace brenic::engine {

bool InputAdjust::IsNone() const { return *this == InputAdjust{}; }

bool InputAdjust::NeedsColour() const { return Brightness != 0 || Contrast != 0 || Saturation != 0 || Sharpness != 0; }

InputAdjust InputAdjust::Clamped() const {
  InputAdjust a = *this;
  for (float* colour : {&a.Brightness, &a.Contrast, &a.Saturation}) *colour = ClampKeepNaN(*colour, -1, 1);
  a.Sharpness = ClampKeepNaN(a.Sharpness, 0, 1);
  a.Zoom = a.Zoom == 0 ? 1 : ClampKeepNaN(a.Zoom, 1, 4);
  for (float* pan : {&a.PanX, &a.PanY}) *pan = ClampKeepNaN(*pan, -1, 1);
  for (float* side : {&a.CropL, &a.CropT, &a.CropR, &a.CropB}) *side = ClampKeepNaN(*side, 0, 0.45f);
  return a;
}

InputAdjust::UvRect InputAdjust::Uv(const RectN& crop) const {
  const float z = Zoom <= 0 ? 1 : Zoom;
  const float w = (1 - CropL - CropR) * crop.W;
  // The centre starts mid-window and pan shifts it by up to half the slack left after zooming.
  // With no side crops, layer crop X 0.25 W 0.5, Zoom 2 and PanX 1: w is 0.5, cx is 0.625 and half
  // is 0.125, so u runs 0.5 to 0.75, flush with the cropped right edge.
  const float cx = CropL + (1 - CropL - CropR) * crop.X + w / 2 + (w - w / z) * PanX / 2;
  const float half = (w / z) / 2;
  const float h = (1 - CropT - CropB) * crop.H;
  const float cy = CropT + (1 - CropT - CropB) * crop.Y + h / 2 + (h - h / z) * PanY / 2;
  const float half_v = (h / z) / 2;
  UvRect uv{cx - half, cy - half_v, cx + half, cy + half_v};
  // Swapping edges makes the sampler read the window mirrored, with no separate flip step.
  if (FlipH) std::swap(uv.ULeft, uv.URight);
  if (FlipV) std::swap(uv.VTop, uv.VBottom);
  return uv;
}

}  // namespace brenic::engine
