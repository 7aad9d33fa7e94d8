// Reading test frames back: colours at a pixel in any pixel format, the frame code and the marker
// column. Shared by the capture tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/frame_code.h"
#include "core/video_format.h"

namespace brenic::engine::capture::testing_frames {

// The three samples at pixel (x, y): Y, U, V for the YUV formats (NV12 chroma of the 2 x 2 block,
// packed chroma of the pair), B, G, R for Bgra.
struct Samples {
  int a, b, c;
  bool operator==(const Samples&) const = default;
};

inline Samples At(std::span<const uint8_t> f, const VideoFormat& fmt, int x, int y) {
  const int64_t w = fmt.Width;
  switch (fmt.Pixel) {
    case PixelFormat::Nv12: {
      const uint8_t* c = &f[size_t(w * fmt.Height + (y / 2) * w + (x & ~1))];
      return {f[size_t(y * w + x)], c[0], c[1]};
    }
    case PixelFormat::Yuy2: {
      const uint8_t* p = &f[size_t(y * w * 2 + (x & ~1) * 2)];
      return {p[(x & 1) * 2], p[1], p[3]};
    }
    case PixelFormat::Uyvy: {
      const uint8_t* p = &f[size_t(y * w * 2 + (x & ~1) * 2)];
      return {p[(x & 1) * 2 + 1], p[0], p[2]};
    }
    default: {
      const uint8_t* p = &f[size_t((y * w + x) * 4)];
      return {p[0], p[1], p[2]};
    }
  }
}

inline int Luma(std::span<const uint8_t> f, const VideoFormat& fmt, int x, int y) {
  const Samples s = At(f, fmt, x, y);
  return fmt.Pixel == PixelFormat::Bgra ? (s.a + 2 * s.b + s.c) / 4 : s.a;
}

// The 24-bit code read at the centre of each cell; none when the two guard cells are wrong.
inline std::optional<uint32_t> ReadCode(std::span<const uint8_t> f, const VideoFormat& fmt) {
  const int c = FrameCode::CellSize(fmt.Height);
  auto bit = [&](int cell) { return Luma(f, fmt, cell * c + c / 2, c / 2) >= 128; };
  if (!bit(0) || bit(1)) return std::nullopt;
  uint32_t code = 0;
  for (int cell = 2; cell < FrameCode::kCells; ++cell) code = code << 1 | uint32_t(bit(cell));
  return code;
}

// The first column of row y whose luma is the format's white (235 limited, 255 full), or -1.
inline int FirstWhiteColumn(std::span<const uint8_t> f, const VideoFormat& fmt, int y) {
  const int white = fmt.FullRange || fmt.Pixel == PixelFormat::Bgra ? 255 : 235;
  for (int x = 0; x < fmt.Width; ++x)
    if (Luma(f, fmt, x, y) == white) return x;
  return -1;
}

}  // namespace brenic::engine::capture::testing_frames
