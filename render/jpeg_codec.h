// JpegCodec: JPEG reading and writing for ImageFile, over TurboJPEG. Stateless; any thread: each
// call makes its own handle, and error texts come from that handle (the handle-less text is
// shared by every thread). Any failure the library reports, warnings included, throws
// PictureError with its text.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brenic::engine::render {

class JpegCodec {
 public:
  static bool HasSignature(std::span<const uint8_t> file);
  // Frame 0 as stored (no EXIF rotation) as BGRA with alpha 255, decoded at the smallest of the
  // library's factors 1/8 ... 8/8 whose size still covers ImageFile::ScaledSize of the declared
  // size. CMYK and YCCK files are converted without colour management. Throws PictureError:
  // "empty picture", "picture too large" (a declared side above ImageFile::kMaxSide, or more
  // than ImageFile::kMaxPixels after the decode-time scaling), or the library's text.
  static std::vector<uint8_t> Decode(std::span<const uint8_t> file, int32_t maxSide, int32_t& width,
                                     int32_t& height);
  // Quality 90, 4:2:0, of BGRA pixels (width x 4 per row). Throws PictureError.
  static std::vector<uint8_t> Encode(std::span<const uint8_t> bgra, int32_t width, int32_t height);
};

}  // namespace brenic::engine::render
