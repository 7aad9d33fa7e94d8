/*
 * Keeps the latest fitted picture in a FitScaler and copies it into a FrameRing on each publish,
 * while tracking the frame number and the last publish time that RepublishAt and RepublishDue
 * read. Until Fit has run once, Publish and Republish write nothing.
 */
#include "capture/screen/fit_publisher.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/mono_clock.h"
#include "core/source_stats.h"

namespace brenic::engine::capture::screen {

VideoFormat FitPublisher::CanvasFormat(int32_t width, int32_t height, Rational rate) {
  VideoFormat f;
  // Clearing the low bit rounds down to even, so 1921 x 1081 becomes 1920 x 1080, and a side of 1
  // becomes 0, which throws.
  f.Width = width & ~1;
  f.Height = height & ~1;
  f.Pixel = PixelFormat::Bgra;
  f.Fps = rate;
  f.Matrix = ColorMatrix::Bt709;
  f.FullRange = false;
  if (f.Width < 2 || f.Height < 2) throw std::invalid_argument("canvas must be at least 2 x 2");
  return f;
}

FitPublisher::FitPublisher(const VideoFormat& format) : format_(format), scaler_(format.Width, format.Height) {}

void FitPublisher::Fit(const uint8_t* src, int32_t sw, int32_t sh, int32_t stride) {
  scaler_.Draw(src, sw, sh, stride);
  has_picture_ = true;
}

int64_t FitPublisher::RepublishAt() const {
  return has_picture_ ? last_publish_ + MonoClock::FromMs(static_cast<double>(kRepublishMs)) : 0;
}

bool FitPublisher::RepublishDue(int64_t now) const { return has_picture_ && now >= RepublishAt(); }

bool FitPublisher::Publish(FrameRing& ring, int64_t now) {
  if (!has_picture_) return false;
  uint8_t* buffer = ring.BeginWrite(format_);
  if (buffer == nullptr) return false;
  std::memcpy(buffer, scaler_.Picture(), scaler_.PictureBytes());
  // Frame numbers advance only on a successful write, so they stay consecutive within the ring.
  ring.EndWrite(now, frame_number_++);
  last_publish_ = now;
  return true;
}

bool FitPublisher::Republish(FrameRing& ring, int64_t now) {
  try {
    return Publish(ring, now);
  } catch (const std::bad_alloc&) {
    // The pending write is abandoned before the loss is counted as a drop.
    ring.AbortWrite();
  } catch (const std::logic_error&) {
    // every slot leased
  }
  ring.Stats()->Dropped.fetch_add(1, std::memory_order_relaxed);
  last_publish_ = now;  // not again at once: a stuck consumer would make this loop spin
  return false;
}

}  // namespace brenic::engine::capture::screen
