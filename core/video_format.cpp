/*
 * Derives a frame's byte size, its first plane's row stride and its text form, and refuses formats
 * too large for a ring. FrameSize and Stride switch on the same layouts, with Bgra and any
 * unlisted value falling through to four bytes per pixel, and CheckSize tests both results against
 * kMaxBufferSize.
 */
#include "core/video_format.h"

#include <stdexcept>

namespace brenic::engine {

int64_t VideoFormat::FrameSize(int32_t width, int32_t height, PixelFormat pixel) {
  // The product is taken in 64 bits: 40000 x 40000 is 1 600 000 000, and times 4 it no longer fits
  // 32 bits.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  switch (pixel) {
    // For example, 1920 x 1080 gives 2 073 600 pixels x 3 / 2 = 3 110 400 bytes.
    case PixelFormat::Nv12: return pixels * 3 / 2;
    case PixelFormat::Yuy2:
    case PixelFormat::Uyvy: return pixels * 2;
    case PixelFormat::Bgra: break;
  }
  return pixels * 4;
}

int64_t VideoFormat::Stride() const {
  switch (Pixel) {
    case PixelFormat::Nv12: return Width;
    case PixelFormat::Yuy2:
    case PixelFormat::Uyvy: return static_cast<int64_t>(Width) * 2;
    case PixelFormat::Bgra: break;
  }
  return static_cast<int64_t>(Width) * 4;
}

void VideoFormat::CheckSize() const {
  if (Width < 0 || Height < 0) {
    throw std::invalid_argument("frame size " + std::to_string(Width) + "x" + std::to_string(Height) +
                                " has a negative side");
  }
  // A zero height would let any width through; the stride must fit as well.
  if (BufferSize() > kMaxBufferSize || Stride() > kMaxBufferSize) {
    throw std::out_of_range("frame " + ToString() + " needs " + std::to_string(BufferSize()) +
                            " bytes, more than " + std::to_string(kMaxBufferSize));
  }
}

std::string VideoFormat::ToString() const {
  std::string text(PixelFormatName(Pixel));
  text += ' ';
  text += std::to_string(Width);
  text += 'x';
  text += std::to_string(Height);
  text += '@';
  text += Fps.ToString();
  return text;
}

}  // namespace brenic::engine
