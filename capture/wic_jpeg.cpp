/*
 * Wraps a TurboJPEG compress handle and decompress handle, each owned by a unique_ptr whose
 * deleter calls tjDestroy. Encode and both decode paths first check that their handle is not null
 * (it is null after Dispose). They turn every nonzero library return into a JpegError that carries
 * the library's error text. Decode checks the caller's buffer geometry and the stream's header
 * size before writing into caller memory, while DecodeBgra sizes its own vector from the header.
 * Failed decodes go through DecodeFailed, which also installs a fresh decompress handle.
 */
#include "capture/wic_jpeg.h"

#include <turbojpeg.h>

#include <string>

namespace brenic::engine::capture {

namespace {

// Passed to tjCompress2 on the library's 1 to 100 quality scale.
constexpr int kQuality = 90;

struct TjFree {
  // Releases buffers that tjCompress2 allocated itself, because Encode starts with a null output
  // pointer.
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

[[noreturn]] void Fail(const char* what, tjhandle handle) {
  throw JpegError(std::string(what) + ": " + tjGetErrorStr2(handle));
}

void CheckPicture(const char* what, int stride, int width, int height) {
  // The product is taken in 64 bits so a huge width cannot overflow int. For example, width 640
  // needs a stride of at least 1920, so 1919 is refused.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 3) {
    throw JpegError(std::string(what) + ": bad picture " + std::to_string(width) + "x" +
                    std::to_string(height) + " stride " + std::to_string(stride));
  }
}

}  // namespace

void WicJpeg::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

WicJpeg::WicJpeg() : compress_(tjInitCompress()), decompress_(tjInitDecompress()) {
  // Init failures leave their text in the handle-less error slot.
  if (!compress_ || !decompress_) Fail("jpeg init", nullptr);
}

WicJpeg::~WicJpeg() = default;

void WicJpeg::Dispose() {
  // Later Encode and Decode calls see the null handles and throw; calling Dispose again only
  // resets null handles.
  compress_.reset();
  decompress_.reset();
}

std::vector<uint8_t> WicJpeg::Encode(const uint8_t* bgr, int stride, int width, int height) {
  if (!compress_) throw JpegError("jpeg encode: codec disposed");
  CheckPicture("jpeg encode", stride, width, height);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(compress_.get(), bgr, width, stride, height, TJPF_BGR, &out, &size,
                             TJSAMP_420, kQuality, 0);
  // Takes ownership before the result is checked, so the buffer is freed on the throwing path as
  // well as after the copy below.
  std::unique_ptr<unsigned char, TjFree> owned(out);
  if (rc != 0) Fail("jpeg encode", compress_.get());
  // The bytes are copied into the vector before owned frees the library buffer at return.
  return std::vector<uint8_t>(out, out + size);
}

void WicJpeg::Decode(std::span<const uint8_t> jpeg, uint8_t* dst, int stride, int width, int height) {
  if (!decompress_) throw JpegError("jpeg decode: codec disposed");
  CheckPicture("jpeg decode", stride, width, height);
  tjhandle handle = decompress_.get();
  int jpeg_width = 0, jpeg_height = 0, subsamp = 0, colorspace = 0;
  // Any -1 is a failure, warnings included: a truncated stream only warns but leaves grey rows.
  const bool ok = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &jpeg_width, &jpeg_height,
                                      &subsamp, &colorspace) == 0 &&
                  jpeg_width == width && jpeg_height == height &&
                  tjDecompress2(handle, jpeg.data(), jpeg.size(), dst, width, stride, height,
                                TJPF_BGR, 0) == 0;
  // A size mismatch is caught before tjDecompress2 runs, so the library never scales or writes
  // into dst at a size other than the one asked for.
  if (ok) return;
  // A nonzero jpeg_width means the header was read, so the mismatch is reported by size and the
  // handle stays in use; a header failure leaves jpeg_width at 0 and goes to DecodeFailed.
  if (jpeg_width != 0 && (jpeg_width != width || jpeg_height != height)) {
    throw JpegError("jpeg decode: picture is " + std::to_string(jpeg_width) + "x" +
                    std::to_string(jpeg_height) + ", expected " + std::to_string(width) + "x" +
                    std::to_string(height));
  }
  DecodeFailed();
}

void WicJpeg::DecodeFailed() {
  // The text is read from the old handle before the reset below destroys it.
  JpegError error(std::string("jpeg decode: ") + tjGetErrorStr2(decompress_.get()));
  // A header that fails half-way leaves the library's decompressor mid-header, and every later
  // call on the handle then fails the same way: start over with a fresh handle.
  decompress_.reset(tjInitDecompress());
  // If tjInitDecompress failed, decompress_ is now null and later decodes throw "codec disposed".
  throw error;
}

std::pair<int, int> WicJpeg::DecodeBgra(std::span<const uint8_t> jpeg, std::vector<uint8_t>& out, int max_width,
                                        int max_height) {
  if (!decompress_) throw JpegError("jpeg decode: codec disposed");
  tjhandle handle = decompress_.get();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsamp, &colorspace) != 0) {
    DecodeFailed();
  }
  // The bound is checked before out is resized, so an oversized header never allocates.
  if (width < 1 || height < 1 || width > max_width || height > max_height) {
    throw JpegError("jpeg decode: picture is " + std::to_string(width) + "x" + std::to_string(height) +
                    ", at most " + std::to_string(max_width) + "x" + std::to_string(max_height) + " allowed");
  }
  // Four bytes per pixel, tightly packed; for example, 1280x720 gives 3,686,400 bytes, with a row
  // pitch of width * 4 below.
  out.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, width * 4, height, TJPF_BGRA, 0) != 0) {
    DecodeFailed();
  }
  return {width, height};
}

}  // namespace brenic::engine::capture
