/*
 * Draws the visible frame code and black or white rectangles into one tightly packed frame. Write
 * lays out the 26 cells and calls FillLuma once per cell; FillLuma clips the rectangle with Clip,
 * picks the luma byte from the range, then writes rows in the layout of the pixel format, taking
 * each row's address from Row, whose assert checks the span's bounds in debug builds.
 */
#include "core/frame_code.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace brenic::engine {

namespace {

// Clips [start, start + length) to [0, limit); false when nothing is left.
bool Clip(int64_t& start, int64_t& length, int64_t limit) {
  // A negative start shortens the length by the part left of 0: start -3, length 10, limit 5 gives
  // start 0, length 7, then min(7, 5) = 5.
  if (start < 0) {
    length += start;
    start = 0;
  }
  length = std::min(length, limit - start);
  return length > 0;
}

uint8_t* Row(std::span<uint8_t> frame, int64_t offset, int64_t bytes) {
  assert(offset >= 0 && bytes >= 0 && static_cast<uint64_t>(offset + bytes) <= frame.size());
  (void)bytes;
  return frame.data() + offset;
}

void FillPairs(uint8_t* p, int64_t pairs, uint8_t first, uint8_t second) {
  for (int64_t i = 0; i < pairs; ++i) {
    p[2 * i] = first;
    p[2 * i + 1] = second;
  }
}

}  // namespace

void FrameCode::FillLuma(std::span<uint8_t> frame, const VideoFormat& format, int32_t x_in,
                         int32_t y_in, int32_t width_in, int32_t height_in, bool white) {
  int64_t x = x_in, y = y_in, width = width_in, height = height_in;
  if (!Clip(x, width, format.Width) || !Clip(y, height, format.Height)) return;
  const uint8_t luma = format.FullRange ? (white ? 255 : 0) : (white ? 235 : 16);
  const int64_t stride = format.Stride();
  switch (format.Pixel) {
    case PixelFormat::Nv12: {
      for (int64_t r = y; r < y + height; ++r) std::memset(Row(frame, r * stride + x, width), luma, width);
      // The tight chroma plane has Height / 2 rows; an odd height has no row for the last line.
      const int64_t plane = static_cast<int64_t>(format.Width) * format.Height;
      // Chroma rows run from y / 2 up to (y + height) / 2 rounded up, capped at Height / 2: y = 1,
      // height = 2 covers chroma rows 0 and 1.
      const int64_t chroma_end = std::min<int64_t>((y + height + 1) / 2, format.Height / 2);
      const int64_t cx = x & ~int64_t{1};
      for (int64_t r = y / 2; r < chroma_end; ++r) {
        // NV12 chroma rows interleave U and V bytes, so 128 in every byte from the even column
        // makes both neutral.
        std::memset(Row(frame, plane + r * stride + cx, width), 128, width);
      }
      break;
    }
    case PixelFormat::Yuy2:
    case PixelFormat::Uyvy: {
      const bool yuy2 = format.Pixel == PixelFormat::Yuy2;
      const int64_t cx = x & ~int64_t{1};
      for (int64_t r = y; r < y + height; ++r) {
        uint8_t* p = Row(frame, r * stride + cx * 2, width * 2);
        if (yuy2) {
          // Each pixel is two bytes, luma then chroma in Yuy2 and chroma then luma in Uyvy, so
          // width pairs cover width * 2 bytes.
          FillPairs(p, width, luma, 128);
        } else {
          FillPairs(p, width, 128, luma);
        }
      }
      break;
    }
    case PixelFormat::Bgra:
    default: {
      // Bgra ignores FullRange and keeps alpha opaque.
      const uint8_t c = white ? 255 : 0;
      const uint8_t pixel[4] = {c, c, c, 255};
      for (int64_t r = y; r < y + height; ++r) {
        uint8_t* p = Row(frame, r * stride + x * 4, width * 4);
        for (int64_t i = 0; i < width; ++i) std::memcpy(p + 4 * i, pixel, 4);
      }
      break;
    }
  }
}

void FrameCode::Write(std::span<uint8_t> frame, const VideoFormat& format, int64_t code) {
  const int c = CellSize(format.Height);
  // At 480 rows c is 8, so the frame needs at least 208 pixels of width and 8 rows.
  if (kCells * c > format.Width || c > format.Height) return;
  for (int i = 0; i < kCells; ++i) {
    // Cell i from 2 on shows bit 25 - i: cell 2 is bit 23, cell 25 bit 0; code 5 lights cells 23
    // and 25.
    const bool white = i == 0 || (i >= 2 && ((code >> (25 - i)) & 1) != 0);
    FillLuma(frame, format, i * c, 0, c, c, white);
  }
}

}  // namespace brenic::engine
