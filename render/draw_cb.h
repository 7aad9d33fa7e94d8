// DrawCB: the per-draw constant block of the compositor programs, written into the drawing
// context's uniform buffer (binding 0, std140) before each draw. A GPU interface format:
// 112 bytes, seven vec4s, 32-bit IEEE floats.
#pragma once

#include <cstddef>

#include "core/color_matrix.h"

namespace brenic::engine::render {

struct DrawCB {
  float dst[4] = {-1, 1, 1, -1};  // NDC rectangle x0, y0, x1, y1 (y up); default: whole target
  float src[4] = {0, 0, 1, 1};    // texture rectangle: first corner (u, v), opposite corner (v down)
  float prm[4] = {};              // per-program parameters
  float r0[4] = {};               // matrix row 0, or dip colour
  float r1[4] = {};               // matrix row 1, or brightness, contrast, saturation
  float r2[4] = {};               // matrix row 2, or key Cb, key Cr, similarity, smoothness
  float off[4] = {};              // YCbCr offsets, or spill in x
};

static_assert(sizeof(DrawCB) == 112);
static_assert(offsetof(DrawCB, dst) == 0 && offsetof(DrawCB, src) == 16 && offsetof(DrawCB, prm) == 32 &&
              offsetof(DrawCB, r0) == 48 && offsetof(DrawCB, r1) == 64 && offsetof(DrawCB, r2) == 80 &&
              offsetof(DrawCB, off) == 96);

}  // namespace brenic::engine::render
