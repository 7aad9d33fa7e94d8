// AudioBlockQueue: the encoder's queue of program audio blocks between "audio-mixer" and the
// audio feed thread. Every slot is allocated up front (600 blocks of up to 960 floats: 6 s of
// 10 ms stereo blocks), so Push neither allocates nor frees, as the mixer thread requires; when
// full the oldest block is dropped. A block longer than a slot keeps its first slot's worth.
// Not locked: the session guards it with its audio lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brenic::engine::output::ffmpeg {

class AudioBlockQueue {
 public:
  static constexpr size_t kBlocks = 600;
  static constexpr size_t kBlockFloats = 960;

  AudioBlockQueue(size_t blocks = kBlocks, size_t block_floats = kBlockFloats);

  // Copies samples in with its deadline; drops the oldest when full (counted).
  void Push(std::span<const float> samples, int64_t deadline_ns);
  // Copies the oldest block into dst (at least BlockFloats() long); returns its float count, or
  // nothing when empty.
  bool Pop(std::span<float> dst, size_t* count, int64_t* deadline_ns);
  size_t Size() const { return size_; }
  size_t BlockFloats() const { return block_floats_; }
  int64_t Dropped() const { return dropped_; }
  void Clear() { head_ = size_ = 0; }

 private:
  size_t block_floats_;
  std::vector<float> samples_;      // blocks × block_floats
  std::vector<size_t> counts_;      // floats per slot
  std::vector<int64_t> deadlines_;  // ns
  size_t head_ = 0;
  size_t size_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace brenic::engine::output::ffmpeg
