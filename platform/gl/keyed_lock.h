// KeyedLock: the keyed mutex of a texture shared between two contexts (an upload thread and the
// render thread). State {held, key, fence} under a mutex. Acquire(key) waits until the lock is
// free with that key, then makes the GPU wait on the releaser's fence (the CPU does not wait).
// Release(key) fences and flushes, stores the fence and the key, and wakes waiters.
// Any thread holding a context of the group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/gl/gpu_fence.h"

namespace brenic::platform::gl {

class KeyedLock {
 public:
  static constexpr uint32_t kOk = 0;
  static constexpr uint32_t kTimeout = 0x102;  // busy at the deadline (0 ms = try)
  static constexpr uint32_t kFailed = 0x1;     // no context to wait on: the lock stays free

  // Starts free with key 0.
  KeyedLock() = default;
  uint32_t Acquire(uint64_t key, uint32_t timeout_ms);
  // Must follow a successful Acquire on the same thread.
  void Release(uint64_t key);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;   // guarded by mu_
  uint64_t key_ = 0;    // guarded by mu_
  GpuFence fence_;      // guarded by mu_; the last releaser's work
};

}  // namespace brenic::platform::gl
