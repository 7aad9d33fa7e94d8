// WicJpeg: the JPEG wire of the synthetic MJPEG sources, over TurboJPEG (libjpeg-turbo 2.x API; the
// libjpeg API is avoided because its default error handler exits the process).
// - Encode: 24-bit BGR -> baseline JPEG, quality 90, 4:2:0, the library's default DCT.
// - Decode: JPEG -> 24-bit BGR of exactly the asked size; DecodeBgra: any size up to a bound -> BGRA. A JPEG of another size is refused (the
//   library would otherwise scale it silently), and every library failure, warnings such as a
//   truncated stream included, throws JpegError with the library's text. Nothing ever exits.
// Owns one compress and one decompress handle, released by Dispose or the destructor. A handle is
// not thread-safe: one thread at a time per WicJpeg (the owner encodes once at construction, the
// capture thread decodes every frame afterwards).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brenic::engine::capture {

class JpegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WicJpeg {
 public:
  // Creates both handles; throws JpegError when the library refuses.
  WicJpeg();
  ~WicJpeg();
  WicJpeg(const WicJpeg&) = delete;
  WicJpeg& operator=(const WicJpeg&) = delete;

  // bgr: height rows of width B, G, R pixels, rows stride bytes apart (stride >= width * 3).
  std::vector<uint8_t> Encode(const uint8_t* bgr, int stride, int width, int height);
  // Writes the decoded picture as height rows of width * 3 bytes, stride bytes apart.
  void Decode(std::span<const uint8_t> jpeg, uint8_t* dst, int stride, int width, int height);
  // Decodes a JPEG of any size up to max_width x max_height into out as tightly packed B, G, R, A
  // rows (alpha 255), resizing out; returns width and height. Larger pictures are refused
  // before any pixel is decoded. Failures as in Decode. (Web page frames: their size follows
  // the page.)
  std::pair<int, int> DecodeBgra(std::span<const uint8_t> jpeg, std::vector<uint8_t>& out, int max_width,
                                 int max_height);
  // Releases both handles; later calls throw JpegError. Repeatable.
  void Dispose();

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, HandleDeleter>;

  // Throws the library's error and replaces the decompress handle.
  [[noreturn]] void DecodeFailed();

  Handle compress_;
  Handle decompress_;
};

}  // namespace brenic::engine::capture
