// ColorConvert: 24-bit BGR (or BGRx) pictures into frames of the engine's pixel formats, with the
// frame's YUV matrix and range, in 16.16 fixed-point integer arithmetic on the CPU. No allocation.
// Used by the synthetic sources once per format (the painted picture) and, on the MJPEG wire, once
// per frame on the capture thread. Stateless; any thread.
//
// Layouts are the tightly packed ones of VideoFormat. Odd sizes stay inside them: NV12 chroma is
// written only for 2 x 2 blocks that exist (x + 1 < width, row / 2 < height / 2), so an odd last
// column or row carries no chroma of its own; a lone last YUY2/UYVY pixel writes only its first
// two bytes (Y0, U or U, Y0) from its own colour.
#pragma once

#include <cstdint>

#include "core/color_matrix.h"
#include "core/video_format.h"

namespace brenic::engine::capture {

class ColorConvert {
 public:
  // Nine 16.16 coefficients rounded half to even from Kr, Kb and the range scales, and the luma
  // offset (0 full range, 16 limited); chroma is always offset by 128.
  struct Coef {
    int32_t YR, YG, YB;
    int32_t UR, UG, UB;
    int32_t VR, VG, VB;
    int32_t LumaOffset;

    // Any matrix other than Bt601 is treated as Bt709.
    static Coef For(ColorMatrix matrix, bool full_range);

    // >> on a negative int32_t is an arithmetic shift (floor) in C++20, as the maths wants;
    // a division would truncate toward zero. Products stay within int32 for 8-bit inputs.
    uint8_t Y(int r, int g, int b) const { return B8(((r * YR + g * YG + b * YB) >> 16) + LumaOffset); }
    uint8_t U(int r, int g, int b) const { return B8(((r * UR + g * UG + b * UB) >> 16) + 128); }
    uint8_t V(int r, int g, int b) const { return B8(((r * VR + g * VG + b * VB) >> 16) + 128); }
  };

  // Converts a picture of format.Width x format.Height. src: B, G, R bytes at src_step bytes per
  // pixel (3 packed BGR, 4 BGRx; at least 3), rows src_stride bytes apart. dst:
  // format.BufferSize() bytes. Pixel formats other than the four, empty or negative sizes and a
  // step below 3 write nothing.
  static void FromBgr(const uint8_t* src, int64_t src_stride, int src_step, uint8_t* dst,
                      const VideoFormat& format);

  // Clamps to 0..255.
  static uint8_t B8(int32_t value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
  }
};

}  // namespace brenic::engine::capture
