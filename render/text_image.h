// TextImage: a rastered text picture on the CPU: premultiplied B, G, R, A bytes (Cairo's ARGB32
// on a little-endian machine), Width x 4 bytes per row, row 0 on top. It is what the text
// raster hands to the thread that uploads it. Resizing keeps the buffer's capacity, so a reused
// image allocates nothing for pictures of the same size or smaller. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace brenic::engine::render {

struct TextImage {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Bgra;

  // Throws std::invalid_argument unless both sides are 1..16384.
  void Resize(int32_t width, int32_t height) {
    if (width < 1 || height < 1 || width > 16384 || height > 16384) {
      throw std::invalid_argument("text picture size out of range");
    }
    Width = width;
    Height = height;
    Bgra.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  }
  size_t Stride() const { return static_cast<size_t>(Width) * 4; }
};

}  // namespace brenic::engine::render
