// SyntheticPicture: the pictures of one synthetic source. At construction it paints the 24-bit BGR
// test picture (bars with a grey ramp, a solid colour or black), converts it once into a frame of
// the target format and, for the MJPEG wire, encodes it once to JPEG. Produce then writes frame
// after frame: a copy of the painted frame (or, on the MJPEG wire, a decode of the JPEG and a
// conversion), with the per-frame overlays drawn over it: the noise band, the moving marker, the
// once-a-second flash square and the frame code.
//
// Owns its two 64-byte aligned native buffers and the JPEG codec. Constructed on the owner's
// thread; Produce runs on one thread at a time (the capture thread) and allocates nothing.
// Dispose frees everything; Produce must not run during or after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "capture/synthetic_options.h"
#include "capture/wic_jpeg.h"
#include "core/video_format.h"

namespace brenic::engine::capture {

class SyntheticPicture {
 public:
  // Given the JPEG bytes of a frame, returns the bytes to decode (a test seam for a broken wire).
  using WireTap = std::function<std::span<const uint8_t>(std::span<const uint8_t>)>;

  // Throws what VideoFormat::CheckSize throws for a bad size, JpegError when the MJPEG wire
  // cannot encode the picture, std::bad_alloc when the buffers cannot be had.
  explicit SyntheticPicture(const SyntheticOptions& options, WireTap wire_tap = nullptr);
  SyntheticPicture(const SyntheticPicture&) = delete;
  SyntheticPicture& operator=(const SyntheticPicture&) = delete;

  const VideoFormat& Format() const { return format_; }

  // Writes frame number counter, the marker at marker pixels along its path, into frame
  // (Format().BufferSize() bytes). Throws JpegError when the wire's JPEG does not decode.
  void Produce(std::span<uint8_t> frame, uint32_t counter, uint32_t marker);

  // Frees the buffers and disposes the codec. Repeatable.
  void Dispose();

  // The marker's size and column for a frame format and marker position (column rounded down to
  // even; negative while the marker enters at the left edge).
  struct MarkerRect {
    int32_t X, Y, Width, Height;
  };
  static MarkerRect Marker(const VideoFormat& format, uint32_t marker);
  // The flash period in frames: the rate rounded half to even (29.97 -> 30, 12.5 -> 12); 0 never.
  static uint32_t FlashPeriod(Rational fps);

 private:
  struct AlignedFree {
    void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{64}); }
  };
  using Buffer = std::unique_ptr<uint8_t, AlignedFree>;
  static Buffer Allocate(int64_t bytes);

  void PaintBgr();
  void DrawNoiseBand(std::span<uint8_t> frame, uint32_t counter) const;

  const SyntheticOptions options_;
  const VideoFormat format_;
  const WireTap wire_tap_;
  const int64_t frame_bytes_;
  const int64_t bgr_stride_;
  Buffer frame_;  // the painted frame in the target format
  Buffer bgr_;    // the BGR picture; on the MJPEG wire, each decoded frame
  std::unique_ptr<WicJpeg> codec_;  // MJPEG wire only
  std::vector<uint8_t> jpeg_;       // the picture's JPEG bytes, MJPEG wire only
};

}  // namespace brenic::engine::capture
