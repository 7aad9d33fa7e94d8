// PngCodec: PNG reading and writing for ImageFile, over libpng. Stateless; any thread.
// Reading keeps stored values as they are (no gamma or colour transform): palette, grey,
// 16-bit and interlaced files all become 8-bit straight BGRA, alpha 255 where the file has none.
// libpng reports errors by longjmp, so every libpng call sits in C-style functions with trivially
// destructible locals; the text is carried out and thrown as PictureError after they return.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brenic::engine::render {

class PngCodec {
 public:
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

  static bool HasSignature(std::span<const uint8_t> file);
  // The size the IHDR chunk declares, read straight from the bytes (libpng rejects a zero side
  // with a text of its own). False when the file is too short to hold it or lacks IHDR.
  static bool DeclaredSize(std::span<const uint8_t> file, uint32_t& width, uint32_t& height);
  // Straight BGRA, width x 4 per row. Throws PictureError (the decoder's text, "empty picture",
  // or "picture too large" past ImageFile's limits).
  static std::vector<uint8_t> Decode(std::span<const uint8_t> file, int32_t& width, int32_t& height);
  // 8-bit RGBA PNG of BGRA pixels (width x 4 per row). Throws PictureError.
  static std::vector<uint8_t> Encode(std::span<const uint8_t> bgra, int32_t width, int32_t height);
};

}  // namespace brenic::engine::render
