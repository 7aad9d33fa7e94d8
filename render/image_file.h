// ImageFile: still pictures for the logo and the key backgrounds, and snapshot files. Stateless:
// every call opens its own decoder or encoder handle, so control threads (loading) and the
// thread pool (saving) call it at the same time.
// - Reading takes PNG and JPEG only, told apart by their first bytes (the file name does not
//   count). Sizes are checked from the header before any pixel buffer exists: a side above
//   16,384 or more than 64 Mpixel to decode fails "picture too large", so a small file that
//   declares a huge picture can never exhaust memory.
// - Pixels come back premultiplied BGRA, rows top to bottom, pitch width x 4; a picture whose
//   larger side exceeds maxSide is scaled down (premultiplied first, so transparent pixels
//   never bleed their colour into edges).
// - Saving writes JPEG (".jpg"/".jpeg" in any case) or PNG through a temporary file of its own
//   per call, fsynced and renamed onto the path: the path holds the old file or the whole new
//   one, also when two saves race for one path.
// Errors: PictureError for data we cannot or will not decode (the decoder's own text, or
// "empty picture", "picture too large", "unsupported picture format"); std::system_error for
// file errors; std::invalid_argument for caller mistakes.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenic::engine::render {

class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BgraPicture {
  std::vector<uint8_t> Pixels;  // premultiplied B, G, R, A; Width x 4 bytes per row
  int32_t Width = 0;
  int32_t Height = 0;
};

class ImageFile {
 public:
  static constexpr int32_t kMaxSide = 16384;
  static constexpr int64_t kMaxPixels = int64_t{64} << 20;

  // Reads a regular file (a FIFO or device fails at once instead of blocking) and decodes frame 0.
  // maxSide >= 1, else std::invalid_argument.
  static BgraPicture LoadBgra(const std::string& path, int32_t maxSide);
  // The same from bytes in memory.
  static BgraPicture DecodeBgra(std::span<const uint8_t> file, int32_t maxSide);

  // bgra: width x height pixels, pitch width x 4; opaque or premultiplied pixels are written as
  // they are. Throws std::invalid_argument unless width, height >= 1 and the size matches.
  static void Save(const std::string& path, std::span<const uint8_t> bgra, int32_t width, int32_t height);
  // True when Save writes JPEG for this path.
  static bool IsJpegPath(const std::string& path);
  // The size a width x height picture loads at: unchanged when its larger side m fits maxSide,
  // else (max(1, trunc(width x maxSide / m)), max(1, trunc(maxSide / m x height))) in doubles.
  static void ScaledSize(int32_t width, int32_t height, int32_t maxSide, int32_t& outWidth, int32_t& outHeight);
};

}  // namespace brenic::engine::render
