// MediaVideoSource: a media player's picture as a video input ("media"). Its ring always holds
// the player's current picture: the session's "media-video" thread publishes decoded frames, the
// player's keeper rewrites the held picture while nothing is decoding, and Load arms a
// cross-fade from the last picture to the new file's first ones. The format never changes:
// canvas size and rate, NV12 (BGRA premultiplied for an alpha player), BT.709 limited range.
// It is Connected from construction on, so an idle player never reads as a lost source.
//
// Threads: Publish (session), Republish and Fading (keeper), Clear and ArmFade (the player's
// callers), LastWrite (any); one lock serialises them, so each ring write is one whole picture.
// The ring's consumer is the input's upload or render thread. Memory: the hold picture at
// construction, the two fade pictures at the first fade; nothing per frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/rational.h"
#include "core/video_source_base.h"

namespace brenic::engine::media {

class MediaVideoSource final : public VideoSourceBase {
 public:
  static constexpr int32_t kSlots = 4;
  static constexpr double kMaxFadeMs = 5000;

  // Throws like VideoFormat::CheckSize for a size no ring can hold.
  MediaVideoSource(std::string name, int32_t width, int32_t height, Rational rate, bool alpha);
  ~MediaVideoSource() override;

  std::string Kind() const override { return "media"; }
  void Start() override;
  void Stop() override {}

  // Black (NV12 16/128) or, for BGRA, fully transparent; drops any fade. The ring is written by
  // the next Republish.
  void Clear();
  // A fade of ms (clamped to 1..5000) from the held picture to the next published frames; it
  // starts with the first of them.
  void ArmFade(double ms);
  bool Fading() const;
  // A decoded frame (format's BufferSize bytes; a shorter one fills what it has) at time (ns).
  void Publish(std::span<const uint8_t> frame, int64_t time);
  // Writes the held picture again, advancing a running fade.
  void Republish(int64_t time);
  // ns of the latest ring write, 0 before any.
  int64_t LastWrite() const { return last_write_.load(std::memory_order_acquire); }
  // The picture that the next write will carry (tests).
  std::vector<uint8_t> HeldPicture() const;

 private:
  void Blend(int64_t time);  // mu_ held
  void Write(int64_t time);  // mu_ held

  const VideoFormat format_;
  mutable std::mutex mu_;
  std::vector<uint8_t> hold_;  // guarded by mu_
  std::vector<uint8_t> from_;  // guarded by mu_; empty until the first fade
  std::vector<uint8_t> to_;    // guarded by mu_; empty until the first fade
  bool armed_ = false;         // guarded by mu_
  bool running_ = false;       // guarded by mu_; a fade has started at fade_start_
  int64_t fade_start_ = 0;     // guarded by mu_; ns
  double fade_ms_ = 1;         // guarded by mu_
  int64_t frame_number_ = 0;   // guarded by mu_
  std::atomic<int64_t> last_write_{0};
};

}  // namespace brenic::engine::media
