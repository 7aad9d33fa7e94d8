// FrameCode: a visible 24-bit number burned into the top-left corner of a frame, so a frame can
// be identified in a recording or on screen. 26 square cells of c x c pixels in a row at y = 0
// (c = 8 below 720 rows, else 16): cell 0 white, cell 1 black, cells 2..25 bits 23..0 of the code,
// white for 1. FillLuma also draws the synthetic sources' other markers.
//
// Stateless; any thread, on a frame that thread owns (a ring buffer between BeginWrite and
// EndWrite). frame spans the whole tightly packed frame, format.BufferSize() bytes.
#pragma once

#include <cstdint>
#include <span>

#include "core/video_format.h"

namespace brenic::engine {

class FrameCode {
 public:
  static constexpr int kCells = 26;

  // The cell size for a frame height: 8 below 720 rows, else 16.
  static int CellSize(int32_t height) { return height < 720 ? 8 : 16; }

  // Burns the low 24 bits of code; draws nothing when the frame is narrower than 26 cells or
  // lower than one.
  static void Write(std::span<uint8_t> frame, const VideoFormat& format, int64_t code);

  // Fills a rectangle with white or black luma (255/0 full range, else 235/16) and neutral
  // chroma, in any pixel format. Clipped to the frame on all four sides; an empty rectangle
  // draws nothing. Packed YUV and NV12 chroma start at x rounded down to even.
  static void FillLuma(std::span<uint8_t> frame, const VideoFormat& format, int32_t x, int32_t y,
                       int32_t width, int32_t height, bool white);
};

}  // namespace brenic::engine
