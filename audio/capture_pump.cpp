/*
 * Moves captured packets from an ICapturePackets device into an AudioRing. Step peeks and drops
 * packets until none remain, converting each to stereo through a fixed work buffer of kPieceFrames
 * frames. Then, for loopback streams that got nothing, it writes zeros for the silent time. last_
 * holds the time of the newest packet or fill, so silence is added only for time not already
 * covered.
 */
#include "audio/capture_pump.h"

#include <algorithm>
#include <stdexcept>

namespace brenic::engine::audio {

CapturePump::CapturePump(int32_t rate, int32_t channels, int32_t left, int32_t right, bool loopback, int64_t now)
    : rate_(rate),
      channels_(channels),
      left_(left),
      right_(right),
      loopback_(loopback),
      last_(now),
      work_(static_cast<size_t>(kPieceFrames) * 2) {
  // Rejects any format in which left or right would index outside a frame of channels floats.
  if (rate <= 0 || channels <= 0 || left < 0 || right < 0 || left >= channels || right >= channels) {
    throw std::invalid_argument("capture pump: bad format");
  }
}

void CapturePump::Convert(const float* data, int64_t frames, AudioRing& ring, int64_t stamp) {
  while (frames > 0) {
    // Pieces bound each copy to the work buffer: 10,000 frames go in as 4800, 4800 and 400.
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(frames, kPieceFrames));
    for (int32_t i = 0; i < piece; ++i) {
      const float* frame = data + static_cast<size_t>(i) * channels_;
      work_[static_cast<size_t>(i) * 2] = frame[left_];
      work_[static_cast<size_t>(i) * 2 + 1] = frame[right_];
    }
    ring.Write(std::span<const float>(work_.data(), static_cast<size_t>(piece) * 2), stamp);
    data += static_cast<size_t>(piece) * channels_;
    frames -= piece;
  }
}

void CapturePump::Silence(int64_t frames, AudioRing& ring, int64_t stamp) {
  // Zeroes the whole work buffer once, because Convert may have left samples in it; every piece
  // then reuses the same zeros.
  std::fill(work_.begin(), work_.end(), 0.0f);
  while (frames > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(frames, kPieceFrames));
    ring.Write(std::span<const float>(work_.data(), static_cast<size_t>(piece) * 2), stamp);
    frames -= piece;
  }
}

int CapturePump::Step(ICapturePackets& packets, AudioRing& ring, int64_t now) {
  const size_t frame_bytes = static_cast<size_t>(channels_) * sizeof(float);
  bool got = false;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (const int rc = packets.Peek(&data, &bytes); rc != 0) return rc;
    if (bytes == 0) break;
    // A partial frame at the end of the packet is dropped by the integer division.
    const int64_t frames = static_cast<int64_t>(bytes / frame_bytes);
    if (data) {
      Convert(static_cast<const float*>(data), frames, ring, now);
    } else {
      Silence(frames, ring, now);
    }
    drained_ += frames;
    got = true;
    last_ = now;
    if (const int rc = packets.Drop(); rc != 0) return rc;
  }
  if (loopback_ && !got && now - last_ > kFillAfterNs) {
    // More than the ring holds would only push out zeros written a moment before.
    const int64_t frames = std::min<int64_t>((now - last_) * rate_ / 1'000'000'000, ring.Capacity());
    Silence(frames, ring, now);
    filled_ += frames;
    last_ = now;
  }
  return 0;
}

}  // namespace brenic::engine::audio
