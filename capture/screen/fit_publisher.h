// FitPublisher: the kept last picture of a capture source and its hand-over to the frame ring.
// A capture delivers pictures only when the content changes, so the source re-publishes the last
// one when nothing new came for kRepublishMs; every publish is one canvas-size copy into the ring.
// Shared by screen and window capture and by web pages. One thread (the source's).
#pragma once

#include <cstdint>

#include "capture/screen/fit_scaler.h"
#include "core/frame_ring.h"
#include "core/video_format.h"

namespace brenic::engine::capture::screen {

class FitPublisher {
 public:
  static constexpr int64_t kRepublishMs = 100;

  // The format of a fitted capture: the canvas rounded down to even sides (as NV12 framing later
  // needs), Bgra, the canvas rate, Bt709, limited range. Throws below 2 x 2.
  static VideoFormat CanvasFormat(int32_t width, int32_t height, Rational rate);

  // format: the source's canvas format (CanvasFormat).
  explicit FitPublisher(const VideoFormat& format);

  // Fits a new picture (see FitScaler::Draw); the picture is kept until the next one.
  void Fit(const uint8_t* src, int32_t sw, int32_t sh, int32_t stride);
  bool HasPicture() const { return has_picture_; }
  // A picture exists and nothing was published for kRepublishMs (counter ticks).
  bool RepublishDue(int64_t now) const;
  // The time when RepublishDue turns true (counter ticks); 0 without a picture.
  int64_t RepublishAt() const;

  // Copies the picture into the ring: EndWrite(now, frame number), then the frame number moves
  // on. False (nothing written) when there is no picture or the ring is disposed.
  bool Publish(FrameRing& ring, int64_t now);
  // Publish for a re-publish, where a failure must not end the source's thread: a ring that
  // cannot take the picture now (a slot's first allocation fails, or a stuck consumer leases
  // every slot) loses it, counted as dropped, and the next try comes kRepublishMs later.
  bool Republish(FrameRing& ring, int64_t now);
  int64_t FrameNumber() const { return frame_number_; }
  const FitScaler& Scaler() const { return scaler_; }

 private:
  const VideoFormat format_;
  FitScaler scaler_;
  bool has_picture_ = false;
  int64_t frame_number_ = 0;
  int64_t last_publish_ = 0;  // counter ticks
};

}  // namespace brenic::engine::capture::screen
