/*
 * Wraps TurboJPEG. Decode reads the header, checks the declared size, and picks the smallest
 * library scaling factor that still covers the target. It then decodes to BGRA, or to CMYK and
 * converts. Encode compresses BGRA at fixed settings. Each call owns its handle, and the deleter
 * destroys it on every path.
 */
#include "render/jpeg_codec.h"

#include <turbojpeg.h>

#include <memory>
#include <string>

#include "render/image_file.h"

namespace brenic::engine::render {
namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

[[noreturn]] void Fail(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  // An empty or missing text falls back to a fixed message.
  throw PictureError(text && *text ? text : "JPEG error");
}

}  // namespace

bool JpegCodec::HasSignature(std::span<const uint8_t> file) {
  return file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8;
}

std::vector<uint8_t> JpegCodec::Decode(std::span<const uint8_t> file, int32_t maxSide, int32_t& width,
                                       int32_t& height) {
  Handle handle(tjInitDecompress());
  // There is no handle to ask, so the handle-less text is used.
  if (!handle) Fail(nullptr);
  int w = 0;
  int h = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), file.data(), file.size(), &w, &h, &subsampling, &colorspace) != 0) {
    Fail(handle.get());
  }
  if (w < 1 || h < 1) throw PictureError("empty picture");
  if (w > ImageFile::kMaxSide || h > ImageFile::kMaxSide) throw PictureError("picture too large");

  // The target comes from the declared size, so the decode-time factor never changes the result's size.
  int32_t target_w = 0;
  int32_t target_h = 0;
  ImageFile::ScaledSize(w, h, maxSide, target_w, target_h);
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int64_t best_w = w;
  int64_t best_h = h;
  // Factors that enlarge are skipped. Example: declared 4000 x 3000 at maxSide 900 gives a target
  // of 900 x 675. 1/8 (500 x 375) falls short, and 1/4 (1000 x 750) covers it with the least area
  // and wins. ImageFile then scales the result to 900 x 675.
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const int64_t sw = TJSCALED(w, f);
    const int64_t sh = TJSCALED(h, f);
    if (sw >= target_w && sh >= target_h && sw * sh < best_w * best_h) {
      best_w = sw;
      best_h = sh;
    }
  }
  // Checked after the factor is chosen, so a large file that shrinks at decode time can pass.
  if (best_w * best_h > ImageFile::kMaxPixels) throw PictureError("picture too large");

  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  std::vector<uint8_t> pixels(static_cast<size_t>(best_w * best_h * 4));
  // A pitch of 0 lets the library use width x 4.
  if (tjDecompress2(handle.get(), file.data(), file.size(), pixels.data(), static_cast<int>(best_w), 0,
                    static_cast<int>(best_h), cmyk ? TJPF_CMYK : TJPF_BGRA, TJFLAG_LIMITSCANS) != 0) {
    Fail(handle.get());
  }
  if (cmyk) {
    // Such files nearly always store inverted values (Adobe), which the library passes through.
    for (size_t i = 0; i < pixels.size(); i += 4) {
      const unsigned c = pixels[i];
      const unsigned m = pixels[i + 1];
      const unsigned y = pixels[i + 2];
      const unsigned k = pixels[i + 3];
      pixels[i] = static_cast<uint8_t>((y * k + 127) / 255);
      pixels[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
      pixels[i + 2] = static_cast<uint8_t>((c * k + 127) / 255);
      pixels[i + 3] = 255;
    }
  }
  width = static_cast<int32_t>(best_w);
  height = static_cast<int32_t>(best_h);
  return pixels;
}

std::vector<uint8_t> JpegCodec::Encode(std::span<const uint8_t> bgra, int32_t width, int32_t height) {
  Handle handle(tjInitCompress());
  if (!handle) Fail(nullptr);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), bgra.data(), width, 0, height, TJPF_BGRA, &buffer, &size, TJSAMP_420, 90, 0);
  // Owned before the result is checked, so the library's buffer is freed on failure too.
  std::unique_ptr<unsigned char, BufferDeleter> owned(buffer);
  if (rc != 0) Fail(handle.get());
  return std::vector<uint8_t>(buffer, buffer + size);
}

}  // namespace brenic::engine::render
