/*
 * Names each pixel layout; the Bgra case breaks out to the shared fallback, so out-of-range values
 * also read "Bgra".
 */
#include "core/pixel_format.h"

namespace brenic::engine {

std::string_view PixelFormatName(PixelFormat pixel) {
  switch (pixel) {
    case PixelFormat::Nv12: return "Nv12";
    case PixelFormat::Yuy2: return "Yuy2";
    case PixelFormat::Uyvy: return "Uyvy";
    case PixelFormat::Bgra: break;
  }
  return "Bgra";
}

}  // namespace brenic::engine
