/*
 * Implements the chunk queue. Offer, Prime, MarkPartEnd and the other control calls change the
 * shared deque under mu_, and one consumer drains it with Take. A null entry in the deque marks an
 * end of part, and EndAhead decides when Take reports an end. Deques swapped out or dropped are
 * destroyed after the lock is released.
 */
#include "output/destinations/chunk_queue.h"

#include <utility>

namespace brenic::engine::output::ffmpeg {

void ChunkQueue::Open() { Prime({}); }

void ChunkQueue::Prime(const std::vector<PrimeChunk>& chunks) {
  std::deque<ChunkBytes> old;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    old.swap(chunks_);
    queued_bytes_ = 0;
    accepting_ = true;
    sealed_ = false;
    // With no chunks, or a first chunk that is not key, none of the given chunks are queued, so
    // Prime({}) from Open queues nothing.
    wait_for_key_ = chunks.empty() || !chunks.front().Key;
    if (!wait_for_key_) {
      for (const PrimeChunk& c : chunks) {
        // Null Bytes are skipped, so priming never queues an end-of-part mark.
        if (!c.Bytes) continue;
        queued_bytes_ += static_cast<int64_t>(c.Bytes->size());
        chunks_.push_back(c.Bytes);
      }
    }
  }
  cv_.notify_one();
}

void ChunkQueue::Close() {
  std::deque<ChunkBytes> old;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    old.swap(chunks_);
    queued_bytes_ = 0;
    accepting_ = false;
    sealed_ = false;
  }
}

void ChunkQueue::Seal() {
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    sealed_ = true;
  }
  cv_.notify_all();
}

void ChunkQueue::MarkPartEnd() {
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return;
    chunks_.push_back(nullptr);
    // The next part starts with the next encoder's first key chunk.
    wait_for_key_ = true;
  }
  cv_.notify_all();
}

void ChunkQueue::Offer(ChunkBytes chunk, bool key) {
  if (!chunk) return;
  std::deque<ChunkBytes> dropped;  // the dropped chunks die outside the lock
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return;
    if (wait_for_key_) {
      if (!key) return;
      // Only the first chunk after a wait must be key; later delta chunks are queued.
      wait_for_key_ = false;
    }
    queued_bytes_ += static_cast<int64_t>(chunk->size());
    chunks_.push_back(std::move(chunk));
    // The oldest chunks go first; an end of part is never dropped, nor is the newest chunk.
    while (queued_bytes_ > max_bytes_ && chunks_.size() >= 2 && chunks_.front()) {
      const auto size = static_cast<int64_t>(chunks_.front()->size());
      queued_bytes_ -= size;
      dropped_bytes_.fetch_add(size);
      dropped.push_back(std::move(chunks_.front()));
      chunks_.pop_front();
    }
  }
  cv_.notify_one();
}

bool ChunkQueue::EndAhead() const { return (!chunks_.empty() && !chunks_.front()) || (sealed_ && chunks_.empty()); }

ChunkBytes ChunkQueue::Take(std::chrono::milliseconds timeout, const std::function<bool()>& cancelled, bool* end) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !chunks_.empty() || sealed_ || (cancelled && cancelled()); });
  // Cancellation wins over queued chunks and over a pending end.
  if (cancelled && cancelled()) return nullptr;
  if (EndAhead()) {
    if (!chunks_.empty()) chunks_.pop_front();
    if (end) *end = true;
    return nullptr;
  }
  // A timeout with nothing queued returns null and leaves *end untouched.
  if (chunks_.empty()) return nullptr;
  ChunkBytes chunk = std::move(chunks_.front());
  chunks_.pop_front();
  queued_bytes_ -= static_cast<int64_t>(chunk->size());
  return chunk;
}

void ChunkQueue::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool ChunkQueue::Accepting() const {
  std::lock_guard lock(mu_);
  return accepting_;
}

int64_t ChunkQueue::QueuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

}  // namespace brenic::engine::output::ffmpeg
