// Fuzzes the picture decoders through the in-memory entry the file loader uses: PNG and JPEG of
// any content must decode or throw PictureError; never crash, leak, read out of bounds or ask
// for memory beyond the size limits. A small maximum side also runs the scaler.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "render/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brenic::engine::render::BgraPicture;
  using brenic::engine::render::ImageFile;
  using brenic::engine::render::PictureError;
  try {
    const BgraPicture picture = ImageFile::DecodeBgra(std::span<const uint8_t>(data, size), 64);
    if (picture.Width < 1 || picture.Height < 1 || picture.Width > 64 || picture.Height > 64 ||
        picture.Pixels.size() != static_cast<size_t>(picture.Width) * static_cast<size_t>(picture.Height) * 4) {
      std::abort();
    }
    for (size_t i = 0; i < picture.Pixels.size(); i += 4) {
      // Premultiplied: no colour above its alpha.
      if (picture.Pixels[i] > picture.Pixels[i + 3] || picture.Pixels[i + 1] > picture.Pixels[i + 3] ||
          picture.Pixels[i + 2] > picture.Pixels[i + 3]) {
        std::abort();
      }
    }
  } catch (const PictureError&) {
  }
  return 0;
}
