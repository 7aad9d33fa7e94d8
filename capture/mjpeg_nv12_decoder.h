// MjpegNv12Decoder: one camera's MJPEG frames into NV12, over TurboJPEG's planar decode. The luma
// plane is decoded straight into the destination frame; the chroma planes go through scratch
// buffers kept per size and subsampling (no allocation per frame) and are interleaved into the UV
// plane: 4:2:0 as it is, 4:2:2 with row pairs averaged, any other subsampling averaged per 2 x 2
// block, greyscale as 128. The samples stay what JPEG carries: BT.601, full range.
//
// Broken frames: a frame TurboJPEG only warns about (a cut or zero-filled tail, a missing EOI, an
// unknown marker) is kept: its missing rows are grey. A frame it cannot decode is refused with the
// library's text, and the handle is made afresh (a header cut inside a table leaves it unusable).
//
// Owns one decompress handle. Used by one thread at a time (the camera's capture thread).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brenic::engine::capture {

class MjpegNv12Decoder {
 public:
  enum class Result { Ok, Warning, Failed };

  // Throws JpegError when the library gives no handle.
  MjpegNv12Decoder();
  ~MjpegNv12Decoder();
  MjpegNv12Decoder(const MjpegNv12Decoder&) = delete;
  MjpegNv12Decoder& operator=(const MjpegNv12Decoder&) = delete;

  // Decodes jpeg into nv12 (width x height luma bytes, then height / 2 rows of width UV bytes).
  // A JPEG of another size fails. On Warning and Failed, Error() holds the library's text.
  Result Decode(std::span<const uint8_t> jpeg, uint8_t* nv12, int width, int height);
  const std::string& Error() const { return error_; }

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };

  Result Fail(std::string text);
  void Interleave(uint8_t* uv, int width, int height, int subsamp) const;

  std::unique_ptr<void, HandleDeleter> handle_;
  std::vector<uint8_t> cb_, cr_;  // chroma scratch, sized for the last frame's layout
  int chroma_width_ = 0, chroma_height_ = 0;
  std::string error_;
};

}  // namespace brenic::engine::capture
