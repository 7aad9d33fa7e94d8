// ChunkQueue: the encoder chunks waiting for one output's remuxer. The TS reader offers (never
// blocks: it only takes the short lock), the output's own thread takes. The bytes are shared,
// never copied. Offers count only while the queue is open (a remuxer is being fed); each opening
// drops everything until a chunk that starts with a keyframe, so every attempt begins with a
// decodable picture. Above max_bytes the oldest chunks are dropped and counted; the newest one
// always stays, however large.
// Any thread; Take from one consumer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brenic::engine::output::ffmpeg {

using ChunkBytes = std::shared_ptr<const std::vector<uint8_t>>;

class ChunkQueue {
 public:
  explicit ChunkQueue(int64_t max_bytes) : max_bytes_(max_bytes) {}

  // Empties the queue and starts accepting, waiting for a key chunk.
  void Open();
  // Stops accepting and empties the queue.
  void Close();
  void Offer(ChunkBytes chunk, bool key);
  // The oldest chunk, waiting up to timeout while none is queued; null on time-out or as soon as
  // cancelled() holds (checked under the lock, so a Wake after the flag was set is never lost).
  ChunkBytes Take(std::chrono::milliseconds timeout, const std::function<bool()>& cancelled);
  // Wakes a waiting Take so it checks cancelled() again.
  void Wake();

  int64_t QueuedBytes() const;
  bool Accepting() const;
  int64_t DroppedBytes() const { return dropped_bytes_.load(); }
  void ResetDropped() { dropped_bytes_.store(0); }

 private:
  const int64_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChunkBytes> chunks_;  // guarded by mu_
  int64_t queued_bytes_ = 0;       // guarded by mu_
  bool accepting_ = false;         // guarded by mu_
  bool wait_for_key_ = false;      // guarded by mu_
  std::atomic<int64_t> dropped_bytes_{0};
};

}  // namespace brenic::engine::output::ffmpeg
