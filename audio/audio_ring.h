// AudioRing: the fixed-size queue of interleaved float stereo frames between one audio source and
// its reader (the mixer, or the headphone output). It never blocks and never waits for data: a
// full ring drops its oldest frames. Allocated once; Write, Read and Skip copy at most two pieces
// and allocate nothing.
//
// Threads: one writer and one reader; every method takes the ring's own lock for its whole
// duration, so any thread may also read the counters (Snapshot gives a consistent set).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace brenic::engine::audio {

struct AudioRingStats {
  int32_t Count = 0;
  int64_t Overflows = 0;       // frames dropped by Write (ring full, or input larger than the ring)
  int64_t Underflows = 0;      // frames Read was asked for and did not have
  int64_t FramesWritten = 0;   // frames stored since construction
  int64_t FramesRead = 0;      // frames delivered by Read (Skip not counted)
  int64_t LastTimestamp = 0;   // ns, counter time of the newest Write with a non-zero stamp
};

class AudioRing {
 public:
  // capacity: frames; must be positive (throws std::invalid_argument otherwise).
  explicit AudioRing(int32_t capacity);
  AudioRing(const AudioRing&) = delete;
  AudioRing& operator=(const AudioRing&) = delete;

  int32_t Capacity() const { return capacity_; }
  int32_t Count() const;

  // samples holds whole frames (an odd last float is ignored); timestamp 0 means none.
  void Write(std::span<const float> samples, int64_t timestamp);
  // Asks for destination.size() / 2 frames; copies what is held into the start of destination and
  // leaves the rest untouched. Returns the frames delivered.
  int32_t Read(std::span<float> destination);
  // Discards up to frames of the oldest frames.
  void Skip(int64_t frames);

  AudioRingStats Snapshot() const;
  int64_t Overflows() const { return Snapshot().Overflows; }
  int64_t Underflows() const { return Snapshot().Underflows; }
  int64_t FramesWritten() const { return Snapshot().FramesWritten; }
  int64_t FramesRead() const { return Snapshot().FramesRead; }
  int64_t LastTimestamp() const { return Snapshot().LastTimestamp; }

 private:
  const int32_t capacity_;
  const std::unique_ptr<float[]> storage_;  // 2 x capacity floats; contents guarded by mu_
  mutable std::mutex mu_;
  int32_t read_index_ = 0;  // guarded by mu_; frames, 0 <= read_index_ < capacity_
  AudioRingStats stats_;    // guarded by mu_
};

}  // namespace brenic::engine::audio
