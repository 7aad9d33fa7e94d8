/*
 * Keeps one held picture in the canvas format and copies it into the frame ring on each write.
 * Publish takes a decoded frame into the held picture. After ArmFade it instead takes the frame
 * into a target that Blend mixes with the snapshot taken when arming. Republish rewrites the held
 * picture, so a paused or stalled player keeps feeding frames and a running fade keeps advancing.
 * All of this state is guarded by mu_.
 */
#include "media/media_video_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/mono_clock.h"
#include "media/frame_lerp.h"

namespace brenic::engine::media {

namespace {

VideoFormat FaceFormat(int32_t width, int32_t height, Rational rate, bool alpha) {
  VideoFormat f;
  f.Width = width;
  f.Height = height;
  f.Pixel = alpha ? PixelFormat::Bgra : PixelFormat::Nv12;
  f.Fps = rate;
  f.Matrix = ColorMatrix::Bt709;
  f.FullRange = false;
  return f;
}

}  // namespace

MediaVideoSource::MediaVideoSource(std::string name, int32_t width, int32_t height, Rational rate, bool alpha)
    : VideoSourceBase(std::move(name), kSlots), format_(FaceFormat(width, height, rate, alpha)) {
  ChangeFormat(format_);
  // Every copy below is clamped to this one-frame size, so an input frame that is too short or too
  // long cannot overrun it.
  hold_.resize(static_cast<size_t>(format_.BufferSize()));
  Clear();
  SetState(SourceState::Connected);
}

MediaVideoSource::~MediaVideoSource() { Stop(); }

void MediaVideoSource::Start() { SetState(SourceState::Connected); }

void MediaVideoSource::Clear() {
  std::lock_guard lock(mu_);
  armed_ = false;
  running_ = false;
  if (format_.Pixel == PixelFormat::Nv12) {
    const size_t luma = static_cast<size_t>(format_.Width) * static_cast<size_t>(format_.Height);
    // This is limited-range NV12 black: the luma plane is set to 16 and the chroma bytes after it
    // to 128, while BGRA is zeroed. Clearing also drops any fade.
    std::fill(hold_.begin(), hold_.begin() + static_cast<std::ptrdiff_t>(std::min(luma, hold_.size())), 16);
    std::fill(hold_.begin() + static_cast<std::ptrdiff_t>(std::min(luma, hold_.size())), hold_.end(), 128);
  } else {
    std::fill(hold_.begin(), hold_.end(), 0);
  }
}

void MediaVideoSource::ArmFade(double ms) {
  std::lock_guard lock(mu_);
  // The fade buffers are allocated on the first fade only and reused afterwards.
  if (from_.empty()) {
    from_.resize(hold_.size());
    to_.resize(hold_.size());
  }
  std::memcpy(from_.data(), hold_.data(), hold_.size());
  // NaN becomes 1 ms and any other value is clamped into 1..kMaxFadeMs, so a value of 0 still
  // fades over 1 ms.
  fade_ms_ = std::isnan(ms) ? 1 : std::clamp(ms, 1.0, kMaxFadeMs);
  armed_ = true;
  // Arming restarts any running fade, and its clock starts only at the next Publish.
  running_ = false;
}

bool MediaVideoSource::Fading() const {
  std::lock_guard lock(mu_);
  return armed_ || running_;
}

void MediaVideoSource::Publish(std::span<const uint8_t> frame, int64_t time) {
  std::lock_guard lock(mu_);
  if (armed_ || running_) {
    std::memcpy(to_.data(), frame.data(), std::min(frame.size(), to_.size()));
    if (armed_) {
      armed_ = false;
      running_ = true;
      // The first frame after arming fixes the start time, so its blend fraction is 0 and it shows
      // the snapshot.
      fade_start_ = time;
    }
    Blend(time);
  } else {
    std::memcpy(hold_.data(), frame.data(), std::min(frame.size(), hold_.size()));
  }
  Write(time);
}

void MediaVideoSource::Republish(int64_t time) {
  std::lock_guard lock(mu_);
  if (running_) Blend(time);
  Write(time);
}

std::vector<uint8_t> MediaVideoSource::HeldPicture() const {
  std::lock_guard lock(mu_);
  return hold_;
}

void MediaVideoSource::Blend(int64_t time) {
  // Example: with fade_ms_ at 500 and 250 ms since the start, the fraction is 0.5. From 1 on, the
  // target is copied and the fade ends.
  const double fraction = MonoClock::ToMs(time - fade_start_) / fade_ms_;
  if (fraction < 1) {
    LerpBytes(from_.data(), to_.data(), hold_.data(), hold_.size(), LerpWeight(fraction));
  } else {
    std::memcpy(hold_.data(), to_.data(), hold_.size());
    running_ = false;
  }
}

void MediaVideoSource::Write(int64_t time) {
  const std::shared_ptr<FrameRing> ring = Ring();
  uint8_t* buffer = nullptr;
  try {
    buffer = ring->BeginWrite(format_);
  } catch (const std::bad_alloc&) {
    // A failed allocation aborts the begun write, and this picture is dropped.
    ring->AbortWrite();
    return;
  } catch (const std::logic_error&) {
    return;  // every slot leased by a stuck consumer: this picture is dropped, the next may fit
  }
  if (!buffer) return;  // disposed
  std::memcpy(buffer, hold_.data(), hold_.size());
  // The frame number advances only for pictures that are actually written.
  ring->EndWrite(time, ++frame_number_);
  last_write_.store(time, std::memory_order_release);
  NoteArrival(time, format_.Fps);
}

}  // namespace brenic::engine::media
