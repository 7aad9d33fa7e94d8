/*
 * Implements a mutex-guarded circular buffer of stereo frames: read_index_ and stats_.Count
 * describe the occupied span, and the write position is derived each time as (read_index_ + Count)
 * mod capacity. Write makes room by moving the read index past the oldest frames, then copies in
 * at most two pieces around the wrap. Read and Skip advance the same read index.
 */
#include "audio/audio_ring.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brenic::engine::audio {

// The conditional throws before storage_ is allocated, so a bad capacity allocates nothing; the
// storage starts zero-filled.
AudioRing::AudioRing(int32_t capacity)
    : capacity_(capacity > 0 ? capacity : throw std::invalid_argument("audio ring capacity must be positive")),
      storage_(new float[static_cast<size_t>(capacity) * 2]()) {}

int32_t AudioRing::Count() const {
  std::lock_guard lock(mu_);
  return stats_.Count;
}

void AudioRing::Write(std::span<const float> samples, int64_t timestamp) {
  int64_t n = static_cast<int64_t>(samples.size() / 2);
  if (n == 0) return;  // an empty span may carry a null pointer, which memcpy must never see
  const float* src = samples.data();
  std::lock_guard lock(mu_);
  // Input larger than the ring keeps only its newest capacity frames: with capacity 4 and 6 frames
  // in, 2 count as overflows and src starts at frame 2.
  if (n > capacity_) {
    stats_.Overflows += n - capacity_;
    src += (n - capacity_) * 2;
    n = capacity_;
  }
  const int64_t excess = stats_.Count + n - capacity_;
  // Example: capacity 8, Count 6 and n 4 give excess 2; the read index skips the 2 oldest frames
  // and Count becomes 4, leaving exactly room for n.
  if (excess > 0) {
    read_index_ = static_cast<int32_t>((read_index_ + excess) % capacity_);
    stats_.Count = static_cast<int32_t>(capacity_ - n);
    stats_.Overflows += excess;
  }
  const int64_t write = (read_index_ + static_cast<int64_t>(stats_.Count)) % capacity_;
  const int64_t first = std::min<int64_t>(n, capacity_ - write);
  std::memcpy(storage_.get() + write * 2, src, static_cast<size_t>(first) * 2 * sizeof(float));
  // The second copy has length zero when the data fits before the end of storage.
  std::memcpy(storage_.get(), src + first * 2, static_cast<size_t>(n - first) * 2 * sizeof(float));
  stats_.Count += static_cast<int32_t>(n);
  stats_.FramesWritten += n;
  if (timestamp != 0) stats_.LastTimestamp = timestamp;
}

int32_t AudioRing::Read(std::span<float> destination) {
  const int64_t wanted = static_cast<int64_t>(destination.size() / 2);
  if (wanted == 0) return 0;  // as in Write: no memcpy from or to a null pointer
  std::lock_guard lock(mu_);
  const int64_t n = std::min<int64_t>(stats_.Count, wanted);
  const int64_t first = std::min<int64_t>(n, capacity_ - read_index_);
  std::memcpy(destination.data(), storage_.get() + static_cast<int64_t>(read_index_) * 2,
              static_cast<size_t>(first) * 2 * sizeof(float));
  std::memcpy(destination.data() + first * 2, storage_.get(), static_cast<size_t>(n - first) * 2 * sizeof(float));
  read_index_ = static_cast<int32_t>((read_index_ + n) % capacity_);
  stats_.Count -= static_cast<int32_t>(n);
  stats_.FramesRead += n;
  // Counts the frames short of the request: asking for 10 with 3 held adds 7.
  if (n < wanted) stats_.Underflows += wanted - n;
  return static_cast<int32_t>(n);
}

void AudioRing::Skip(int64_t frames) {
  std::lock_guard lock(mu_);
  // A negative request skips nothing and one above Count skips what is held; Skip changes no
  // counter other than Count.
  const int64_t k = std::clamp<int64_t>(frames, 0, stats_.Count);
  read_index_ = static_cast<int32_t>((read_index_ + k) % capacity_);
  stats_.Count -= static_cast<int32_t>(k);
}

AudioRingStats AudioRing::Snapshot() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace brenic::engine::audio
