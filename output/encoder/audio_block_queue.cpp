/*
 * A fixed-capacity ring of audio blocks. Push copies into the slot after the newest, evicting the
 * oldest when full; Pop copies the head out and advances it. head_ and size_ locate the occupied
 * slots, while counts_ and deadlines_ hold each slot's float count and deadline.
 */
#include "output/encoder/audio_block_queue.h"

#include <algorithm>
#include <cstring>

namespace brenic::engine::output::ffmpeg {

AudioBlockQueue::AudioBlockQueue(size_t blocks, size_t block_floats)
    : block_floats_(block_floats),
      samples_(blocks * block_floats),
      counts_(blocks),
      deadlines_(blocks) {}

void AudioBlockQueue::Push(std::span<const float> samples, int64_t deadline_ns) {
  const size_t capacity = counts_.size();
  // A queue built with zero blocks accepts nothing.
  if (capacity == 0) return;
  if (size_ == capacity) {
    head_ = (head_ + 1) % capacity;
    --size_;
    ++dropped_;
  }
  const size_t slot = (head_ + size_) % capacity;
  // Samples beyond one slot are cut off.
  const size_t n = std::min(samples.size(), block_floats_);
  if (n > 0) std::memcpy(samples_.data() + slot * block_floats_, samples.data(), n * sizeof(float));
  counts_[slot] = n;
  deadlines_[slot] = deadline_ns;
  ++size_;
}

bool AudioBlockQueue::Pop(std::span<float> dst, size_t* count, int64_t* deadline_ns) {
  if (size_ == 0) return false;
  // A dst shorter than the stored block receives only its first dst.size() floats.
  const size_t n = std::min(counts_[head_], dst.size());
  if (n > 0) std::memcpy(dst.data(), samples_.data() + head_ * block_floats_, n * sizeof(float));
  *count = n;
  *deadline_ns = deadlines_[head_];
  head_ = (head_ + 1) % counts_.size();
  --size_;
  return true;
}

}  // namespace brenic::engine::output::ffmpeg
