/*
 * A pool of frame-sized buffers addressed by index, a free list of indices and a FIFO of entries,
 * all under one mutex with one condition variable shared by both sides. The read-back thread calls
 * Acquire, fills Data, then Push, or Discard after a failed read; the pipe thread calls Pop and
 * reads Previous for repeats. Pop frees the frame from two entries back, so the frames being
 * written and repeated stay allocated.
 */
#include "output/encoder/raw_frame_queue.h"

#include <algorithm>
#include <utility>

namespace brenic::engine::output::ffmpeg {

RawFrameQueue::RawFrameQueue(size_t frame_bytes, int64_t max_bytes)
    : frame_bytes_(frame_bytes),
      max_frames_(std::max<size_t>(2, max_bytes > 0 ? static_cast<size_t>(max_bytes) / std::max<size_t>(frame_bytes, 1)
                                                    : 0)) {}

int RawFrameQueue::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return -1;
  // A pooled buffer on the free list is reused before anything is allocated.
  if (!free_.empty()) {
    const int frame = free_.back();
    free_.pop_back();
    return frame;
  }
  // Released slots are null; reuse one before growing.
  for (size_t i = 0; i < pool_.size(); ++i) {
    if (!pool_[i]) {
      pool_[i] = std::make_unique<std::vector<uint8_t>>(frame_bytes_);
      return static_cast<int>(i);
    }
  }
  pool_.push_back(std::make_unique<std::vector<uint8_t>>(frame_bytes_));
  return static_cast<int>(pool_.size() - 1);
}

// Indices stay meaningful because pool_ never erases elements; at() throws for an index never
// handed out.
std::span<uint8_t> RawFrameQueue::Data(int frame) {
  std::lock_guard lock(mu_);
  return {pool_.at(static_cast<size_t>(frame))->data(), frame_bytes_};
}

void RawFrameQueue::FreeLocked(int frame) {
  if (frame >= 0) free_.push_back(frame);
  // A stall is over: the memory of the frames it held goes back, a few spares stay.
  while (queue_.empty() && free_.size() > kKeepSpare) {
    // The slot stays in pool_ as null so other indices keep their meaning; Acquire refills it
    // later.
    pool_[static_cast<size_t>(free_.back())].reset();
    free_.pop_back();
  }
}

void RawFrameQueue::Discard(int frame) {
  std::lock_guard lock(mu_);
  FreeLocked(frame);
}

bool RawFrameQueue::Push(const Entry& entry) {
  std::unique_lock lock(mu_);
  // The same cv_ wakes both sides, so Push and Pop each notify_all after changing the queue.
  cv_.wait(lock, [&] { return closed_ || queue_.size() < max_frames_; });
  if (closed_) {
    // A push refused on close returns its frame to the free list so the buffer isn't lost.
    FreeLocked(entry.Frame);
    return false;
  }
  queue_.push_back(entry);
  cv_.notify_all();
  return true;
}

std::optional<RawFrameQueue::Entry> RawFrameQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Time-out and close both give nothing; once closed, entries still queued are not handed out.
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); }) || closed_) return std::nullopt;
  Entry entry = queue_.front();
  queue_.pop_front();
  // The frame before the last one written is repeated no more.
  const int done = std::exchange(previous_, current_);
  current_ = entry.Frame;
  FreeLocked(done);
  cv_.notify_all();
  return entry;
}

int RawFrameQueue::Previous() const {
  std::lock_guard lock(mu_);
  return previous_;
}

void RawFrameQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Notified after unlocking; every waiter's predicate checks closed_, so all of them return.
  cv_.notify_all();
}

bool RawFrameQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t RawFrameQueue::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t RawFrameQueue::Buffers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Null slots are released buffers and are not counted.
  for (const auto& b : pool_) n += b ? 1 : 0;
  return n;
}

}  // namespace brenic::engine::output::ffmpeg
