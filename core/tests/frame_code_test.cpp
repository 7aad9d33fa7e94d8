/*
 * Tests FrameCode's FillLuma and Write against a pixel-by-pixel reference model. Each frame sits
 * in a buffer with kGuard bytes of kUntouched on both sides. The code under test writes into the
 * inner span, the model paints a second buffer, and the two must match byte for byte, guards
 * included, so any write outside the frame or outside the clipped rectangle fails. Cases cover
 * every pixel format, both ranges, black and white, and rectangles that overhang, start on odd
 * columns, or vanish.
 */
#include "core/frame_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace brenic::engine {
namespace {

constexpr uint8_t kUntouched = 0x5A;
constexpr size_t kGuard = 64;

// A frame with guard bytes on both sides, all kUntouched; Frame() spans only the frame itself.
struct GuardedFrame {
  explicit GuardedFrame(const VideoFormat& f) : format(f), bytes(f.BufferSize() + 2 * kGuard, kUntouched) {}
  std::span<uint8_t> Frame() { return {bytes.data() + kGuard, static_cast<size_t>(format.BufferSize())}; }

  // The reference model, pixel by pixel: what painting pixel (x, y) with luma does.
  void PaintLuma(int x, int y, uint8_t luma, bool white) {
    // YUY2 puts luma in the even byte and neutral chroma 128 in the odd byte, and UYVY the
    // reverse. BGRA ignores luma and writes pure white or black with alpha 255.
    uint8_t* frame = bytes.data() + kGuard;
    const size_t i = static_cast<size_t>(y) * format.Width + x;
    switch (format.Pixel) {
      case PixelFormat::Nv12: frame[i] = luma; break;
      case PixelFormat::Yuy2: frame[2 * i] = luma; frame[2 * i + 1] = 128; break;
      case PixelFormat::Uyvy: frame[2 * i] = 128; frame[2 * i + 1] = luma; break;
      case PixelFormat::Bgra: {
        const uint8_t c = white ? 255 : 0;
        frame[4 * i] = frame[4 * i + 1] = frame[4 * i + 2] = c;
        frame[4 * i + 3] = 255;
        break;
      }
    }
  }
  void PaintNv12Chroma(int column, int chroma_row) {
    // The NV12 chroma plane starts after Width * Height luma bytes, with Width bytes per chroma
    // row. Each call sets one byte, so painting a run of columns covers the interleaved U and V
    // bytes alike.
    bytes[kGuard + static_cast<size_t>(format.Width) * format.Height +
          static_cast<size_t>(chroma_row) * format.Width + column] = 128;
  }

  VideoFormat format;
  std::vector<uint8_t> bytes;
};

uint8_t LumaOf(const VideoFormat& f, bool white) {
  // Full range uses 0 and 255; limited range uses 16 and 235.
  return f.FullRange ? (white ? 255 : 0) : (white ? 235 : 16);
}

// Paints what FillLuma should, pixel by pixel from the clipped rectangle.
void PaintFill(GuardedFrame& expected, int x, int y, int w, int h, bool white) {
  const VideoFormat& f = expected.format;
  // Computed in int64 so that x + w cannot overflow in the INT32_MAX case.
  const int x0 = std::max(x, 0), x1 = std::min<int64_t>(int64_t{x} + w, f.Width);
  const int y0 = std::max(y, 0), y1 = std::min<int64_t>(int64_t{y} + h, f.Height);
  if (x1 <= x0 || y1 <= y0) return;
  const int span = x1 - x0;
  // Packed YUV and NV12 chroma start at the even column at or left of x0.
  const int first = f.Pixel == PixelFormat::Bgra || f.Pixel == PixelFormat::Nv12 ? x0 : x0 & ~1;
  // The width of the span is kept, so the run shifts left. YUY2 with x 3 and w 5 in a 10-wide
  // frame paints columns 2 to 6.
  for (int py = y0; py < y1; ++py) {
    for (int px = first; px < first + span; ++px) expected.PaintLuma(px, py, LumaOf(f, white), white);
  }
  if (f.Pixel == PixelFormat::Nv12) {
    for (int py = y0; py < y1; ++py) {
      if (py / 2 >= f.Height / 2) continue;  // an odd height has no chroma for its last row
      // NV12 chroma also starts at the even column, although its luma starts at x0.
      for (int px = (x0 & ~1); px < (x0 & ~1) + span; ++px) expected.PaintNv12Chroma(px, py / 2);
    }
  }
}

TEST(FrameCodeTest, FillLumaClipsOnAllSidesAndNeverWritesOutside) {
  struct Case {
    const char* what;
    int w, h;  // frame
    int x, y, rw, rh;
  };
  // The zero-width, negative-height and clipped-away cases must write nothing at all.
  const Case cases[] = {
      {"inside", 10, 8, 2, 2, 4, 3},
      {"negative x", 10, 8, -3, 2, 8, 4},
      {"negative y", 10, 8, 2, -5, 6, 8},
      {"negative x and y", 10, 8, -1, -1, 3, 3},
      {"overhang right and bottom", 10, 8, 7, 6, 10, 10},
      {"odd x", 10, 8, 3, 1, 5, 3},
      {"odd x at the right edge", 10, 8, 9, 0, 4, 2},
      {"whole frame and more", 10, 8, -100, -100, 1000, 1000},
      {"odd height filled to the bottom", 16, 15, 0, 10, 16, 10},
      {"odd height, odd y", 16, 15, 1, 13, 3, 5},
      {"zero width", 10, 8, 2, 2, 0, 5},
      {"negative height", 10, 8, 2, 2, 5, -1},
      {"clipped away left", 10, 8, -10, 0, 5, 5},
      {"clipped away above", 10, 8, 0, -9, 5, 5},
      {"beyond right", 10, 8, 10, 0, 5, 5},
      {"beyond bottom", 10, 8, 0, 8, 5, 5},
      {"huge extent", 10, 8, 1, 1, INT32_MAX, INT32_MAX},
  };
  for (PixelFormat pixel : kPixelFormats) {
    for (bool full_range : {false, true}) {
      for (bool white : {true, false}) {
        for (const Case& c : cases) {
          const VideoFormat f{c.w, c.h, pixel, {30, 1}, ColorMatrix::Bt709, full_range};
          SCOPED_TRACE(f.ToString() + " " + c.what + (full_range ? " full" : "") + (white ? " white" : " black"));
          GuardedFrame frame(f);
          FrameCode::FillLuma(frame.Frame(), f, c.x, c.y, c.rw, c.rh, white);
          GuardedFrame expected(f);
          PaintFill(expected, c.x, c.y, c.rw, c.rh, white);
          // Whole buffers are compared, so the guard bytes must stay kUntouched.
          EXPECT_EQ(frame.bytes, expected.bytes);
        }
      }
    }
  }
}

TEST(FrameCodeTest, WriteBurnsCellsWhereTheyFit) {
  struct Size {
    int w, h, cell;  // cell 0: nothing drawn
  };
  // Cell 0 cases expect nothing drawn. 207 is one pixel narrower than 208, where cells of 8 fit,
  // and 7 rows is too short.
  const Size sizes[] = {{1280, 720, 16}, {448, 719, 8}, {207, 480, 0}, {640, 7, 0}, {208, 480, 8}};
  const int64_t codes[] = {0x800001, 0xFFFFFF, 0x1000000, 0x7FFFFFFFFF000003};
  for (PixelFormat pixel : kPixelFormats) {
    for (const Size& s : sizes) {
      for (int32_t code : codes) {
        const VideoFormat f{s.w, s.h, pixel, {30, 1}};
        SCOPED_TRACE(f.ToString() + " code " + std::to_string(code));
        GuardedFrame frame(f);
        FrameCode::Write(frame.Frame(), f, code);
        GuardedFrame expected(f);
        for (int i = 0; s.cell > 0 && i < FrameCode::kCells; ++i) {
          // Cell 0 is white and cell 1 black. The cells from 2 on carry the low 24 bits of code,
          // most significant first: cell 2 is bit 23 and cell 25 is bit 0.
          const bool white = i == 0 || (i >= 2 && ((code & 0xFFFFFF) >> (25 - i) & 1));
          PaintFill(expected, i * s.cell, 0, s.cell, s.cell, white);
        }
        EXPECT_TRUE(frame.bytes == expected.bytes);
        if (s.cell > 0) {
          EXPECT_EQ(FrameCode::CellSize(s.h), s.cell);
        } else {
          // With nothing drawn, every byte, frame and guards alike, is still untouched.
          EXPECT_TRUE(std::all_of(frame.bytes.begin(), frame.bytes.end(), [](uint8_t b) { return b == kUntouched; }));
        }
      }
    }
  }
}

TEST(FrameCodeTest, CodeInAn720pNv12Frame) {
  const VideoFormat f{1280, 720, PixelFormat::Nv12, {30, 1}};
  GuardedFrame frame(f);
  FrameCode::Write(frame.Frame(), f, 0x800001);
  const std::span<uint8_t> bytes = frame.Frame();
  // Samples the middle of each 16-pixel cell, on row 8.
  auto luma_at_cell = [&](int cell) { return bytes[8 * 1280 + cell * 16 + 8]; };
  EXPECT_EQ(luma_at_cell(0), 235);
  EXPECT_EQ(luma_at_cell(1), 16);
  for (int cell = 2; cell < 26; ++cell) {
    // 0x800001 sets only bits 23 and 0, so cells 2 and 25 are white.
    EXPECT_EQ(luma_at_cell(cell), cell == 2 || cell == 25 ? 235 : 16) << "cell " << cell;
  }
  EXPECT_EQ(bytes[15 * 1280 + 32], 235);   // cell 2 spans x 32..47, rows 0..15
  EXPECT_EQ(bytes[15 * 1280 + 47], 235);
  EXPECT_EQ(bytes[15 * 1280 + 400], 235);  // cell 25: x 400..415
  // Column 416 is the first past cell 25, and row 16 is the first below the cells.
  EXPECT_EQ(bytes[15 * 1280 + 416], kUntouched);
  EXPECT_EQ(bytes[16 * 1280], kUntouched);
  const size_t chroma = 1280 * 720;
  // Cells 16 rows high cover 8 chroma rows, set to 128 over columns 0 to 415.
  for (int row = 0; row < 8; ++row) {
    EXPECT_EQ(bytes[chroma + row * 1280], 128);
    EXPECT_EQ(bytes[chroma + row * 1280 + 415], 128);
    EXPECT_EQ(bytes[chroma + row * 1280 + 416], kUntouched);
  }
  EXPECT_EQ(bytes[chroma + 8 * 1280], kUntouched);
}

}  // namespace
}  // namespace brenic::engine
