// ChunkQueue: the encoder chunks waiting for one output's remuxer. The TS reader offers (never
// blocks: it only takes the short lock), the output's own thread takes. The bytes are shared,
// never copied. Offers count only while the queue is open (a remuxer is being fed, or an output
// is starting). Open drops everything until a chunk that starts with a keyframe, so every
// reconnect attempt begins with a decodable picture; Prime opens with chunks the caller already
// holds (the encoder's current keyframe group), so a start begins at the keyframe before it.
// Above max_bytes the oldest chunks are dropped and counted; the newest one always stays, however
// large.
// Ends of a part: Seal stops accepting and keeps what is queued, MarkPartEnd marks the end of the
// part after the chunks queued so far and goes on accepting for the next part; Take hands out the
// chunks before either end, then reports the end once.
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
  struct PrimeChunk {
    ChunkBytes Bytes;
    bool Key = false;
  };

  explicit ChunkQueue(int64_t max_bytes) : max_bytes_(max_bytes) {}

  // Empties the queue and starts accepting, waiting for a key chunk.
  void Open();
  // Empties the queue and starts accepting with these chunks queued; without a leading key chunk
  // it waits for one as Open does.
  void Prime(const std::vector<PrimeChunk>& chunks);
  // Stops accepting and empties the queue.
  void Close();
  // Stops accepting; the queued chunks stay for Take, then the end is reported.
  void Seal();
  // The part ends after the chunks queued now; later offers belong to the next part. Nothing
  // while not accepting.
  void MarkPartEnd();
  void Offer(ChunkBytes chunk, bool key);
  // The oldest chunk, waiting up to timeout while none is queued; null on time-out or as soon as
  // cancelled() holds (checked under the lock, so a Wake after the flag was set is never lost).
  // When the next thing queued is an end of part (or the queue is sealed and empty), that end is
  // taken: null, and *end (when given) set to true.
  ChunkBytes Take(std::chrono::milliseconds timeout, const std::function<bool()>& cancelled, bool* end = nullptr);
  // Wakes a waiting Take so it checks cancelled() again.
  void Wake();

  int64_t QueuedBytes() const;
  bool Accepting() const;
  int64_t DroppedBytes() const { return dropped_bytes_.load(); }
  void ResetDropped() { dropped_bytes_.store(0); }

 private:
  bool EndAhead() const;  // under mu_

  const int64_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChunkBytes> chunks_;  // guarded by mu_; null: an end of part
  int64_t queued_bytes_ = 0;       // guarded by mu_
  bool accepting_ = false;         // guarded by mu_
  bool sealed_ = false;            // guarded by mu_
  bool wait_for_key_ = false;      // guarded by mu_
  std::atomic<int64_t> dropped_bytes_{0};
};

}  // namespace brenic::engine::output::ffmpeg
