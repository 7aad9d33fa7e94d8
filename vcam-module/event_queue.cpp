/*
 * Keeps events in a mutex-guarded deque: Queue appends and wakes every waiter, Get takes them in
 * arrival order, waiting unless kNoWait is set, and Shutdown closes the queue for good.
 */
#include "vcam-module/event_queue.h"

namespace brenic::vcam::module {

int32_t EventQueue::Queue(uint32_t type, int32_t status, uint64_t value, IUnknown* object) {
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  try {
    events_.push_back(VcamEvent{type, status, value, object});
  } catch (...) {
    return kOutOfMemory;
  }
  if (object) object->AddRef();
  cv_.notify_all();
  return kOk;
}

int32_t EventQueue::Get(uint32_t flags, VcamEvent* out) {
  if (!out) return kPointer;
  *out = VcamEvent{};
  std::unique_lock lock(mu_);
  if (flags & kNoWait) {
    if (shutdown_) return kShutdown;
    if (events_.empty()) return kNoEventsAvailable;
  } else {
    // Shutdown empties the queue, so a woken waiter never takes an event after it.
    cv_.wait(lock, [&] { return shutdown_ || !events_.empty(); });
    if (shutdown_) return kShutdown;
  }
  *out = events_.front();
  events_.pop_front();
  return kOk;
}

void EventQueue::Shutdown() {
  std::deque<VcamEvent> left;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    left.swap(events_);
    cv_.notify_all();
  }
  // Released after the lock is dropped, so a release that reaches back into this queue cannot
  // deadlock on mu_.
  for (const VcamEvent& e : left) {
    if (e.Object) e.Object->Release();
  }
}

}  // namespace brenic::vcam::module
