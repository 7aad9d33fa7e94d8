#include "output/destinations/chunk_queue.h"

#include <utility>

namespace brenic::engine::output::ffmpeg {

void ChunkQueue::Open() {
  std::deque<ChunkBytes> old;
  {
    std::lock_guard lock(mu_);
    old.swap(chunks_);
    queued_bytes_ = 0;
    accepting_ = true;
    wait_for_key_ = true;
  }
}

void ChunkQueue::Close() {
  std::deque<ChunkBytes> old;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    old.swap(chunks_);
    queued_bytes_ = 0;
    accepting_ = false;
  }
}

void ChunkQueue::Offer(ChunkBytes chunk, bool key) {
  if (!chunk) return;
  ChunkBytes dropped_last;  // the last dropped chunk dies outside the lock
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return;
    if (wait_for_key_) {
      if (!key) return;
      wait_for_key_ = false;
    }
    queued_bytes_ += static_cast<int64_t>(chunk->size());
    chunks_.push_back(std::move(chunk));
    while (queued_bytes_ > max_bytes_ && chunks_.size() >= 2) {
      const auto size = static_cast<int64_t>(chunks_.front()->size());
      queued_bytes_ -= size;
      dropped_bytes_.fetch_add(size);
      dropped_last = std::move(chunks_.front());
      chunks_.pop_front();
    }
  }
  cv_.notify_one();
}

ChunkBytes ChunkQueue::Take(std::chrono::milliseconds timeout, const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !chunks_.empty() || (cancelled && cancelled()); });
  if (chunks_.empty() || (cancelled && cancelled())) return nullptr;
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
