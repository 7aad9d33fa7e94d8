// EventQueue: the event queue of a source or a stream. QueueEvent adds a reference to the event's
// object; GetEvent hands that reference to the receiver. Shutdown wakes every waiter with
// kShutdown and releases the objects still queued. Held by shared_ptr so that an object's
// GetEvent can wait on it without holding the object's lock. Any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() { Shutdown(); }

  int32_t Queue(uint32_t type, int32_t status, uint64_t value, IUnknown* object);
  int32_t Get(uint32_t flags, VcamEvent* out);
  void Shutdown();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<VcamEvent> events_;  // guarded by mu_
  bool shutdown_ = false;         // guarded by mu_
};

}  // namespace brenic::vcam::module
