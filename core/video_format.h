// VideoFormat: what one raw frame is (size, pixel layout, nominal rate, matrix and range).
// Value type, any thread. Frames are tightly packed; see PixelFormat for the layouts.
//
// Sizes are computed in 64 bits: a product such as 40000 x 40000 x 4 does not fit 32 bits, and a
// wrapped size would hand a producer a buffer smaller than the frame it writes. CheckSize is the
// gate that the ring and ChangeFormat apply: negative sides and frames above INT32_MAX bytes are
// refused there.
#pragma once

#include <cstdint>
#include <string>

#include "core/color_matrix.h"
#include "core/pixel_format.h"
#include "core/rational.h"

namespace brenic::engine {

struct VideoFormat {
  int32_t Width = 0;   // pixels
  int32_t Height = 0;  // pixels
  PixelFormat Pixel = PixelFormat::Bgra;
  Rational Fps{0, 1};  // nominal rate; reduce rates from outside before building a format
  ColorMatrix Matrix = ColorMatrix::Bt709;
  bool FullRange = false;

  // Field by field: 60000/1001 and 120000/2002 differ, so callers reduce rates first.
  bool operator==(const VideoFormat&) const = default;

  // Bytes of a tightly packed frame. Nv12: width x height x 3 / 2 (product first, truncated,
  // so 3 x 3 gives 13); Yuy2 and Uyvy: x 2; Bgra and any other value: x 4.
  static int64_t FrameSize(int32_t width, int32_t height, PixelFormat pixel);
  int64_t BufferSize() const { return FrameSize(Width, Height, Pixel); }
  // Bytes per row of the first plane: Nv12 width; Yuy2 and Uyvy width x 2; otherwise width x 4.
  int64_t Stride() const;

  // The largest frame a ring holds, in bytes.
  static constexpr int64_t kMaxBufferSize = INT32_MAX;
  // Throws std::invalid_argument when a side is negative and std::out_of_range when the frame
  // is larger than kMaxBufferSize bytes.
  void CheckSize() const;

  // "Nv12 1920x1080@29.97": the pixel format's name, the size and the rate's text.
  std::string ToString() const;
};

}  // namespace brenic::engine
