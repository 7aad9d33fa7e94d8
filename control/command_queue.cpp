/*
 * Bounded FIFO of texts between one pushing and one popping thread. All state sits under mu_, and
 * a single condition variable changed_ is notified on every change, so each waiter re-checks its
 * own predicate.
 */
#include "control/command_queue.h"

namespace brenic::engine::control {

bool CommandQueue::Push(std::string text) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || cancelled_ || texts_.size() < kCapacity; });
    // Closed or cancelled wins even when there is room.
    if (closed_ || cancelled_) return false;
    texts_.push_back(std::move(text));
  }
  changed_.notify_all();
  return true;
}

std::optional<std::string> CommandQueue::Pop() {
  std::optional<std::string> text;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return cancelled_ || closed_ || !texts_.empty(); });
    // After Close, texts already queued are still returned one by one; after Cancel they are
    // already cleared.
    if (cancelled_ || texts_.empty()) return std::nullopt;
    text = std::move(texts_.front());
    texts_.pop_front();
  }
  changed_.notify_all();  // room for a waiting Push
  return text;
}

void CommandQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

void CommandQueue::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Dropping the queued texts is what stops Pop from handing out any more.
    texts_.clear();
  }
  changed_.notify_all();
}

std::size_t CommandQueue::Size() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

}  // namespace brenic::engine::control
