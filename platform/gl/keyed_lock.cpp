/*
 * Acquire claims the lock once the wanted key is published and makes this context's GPU wait on
 * the stored fence. Release publishes a fresh fence and the next key.
 */
#include "platform/gl/keyed_lock.h"

#include <chrono>

#include "platform/gl/gpu_context.h"

namespace brenic::platform::gl {

uint32_t KeyedLock::Acquire(uint64_t key, uint32_t timeout_ms) {
  if (!GpuContext::Current()) return kFailed;
  std::unique_lock lock(mu_);
  auto ready = [&] { return !held_ && key_ == key; };
  if (!ready()) {
    if (timeout_ms == 0 || !cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) return kTimeout;
  }
  held_ = true;
  // Moving the fence out leaves fence_ empty, so the next acquirer before a Release waits on
  // nothing.
  GpuFence fence = std::move(fence_);
  lock.unlock();
  fence.GpuWait();  // the fence is deleted here, on this context
  return kOk;
}

void KeyedLock::Release(uint64_t key) {
  GpuFence fence = GpuFence::Insert();
  {
    std::lock_guard lock(mu_);
    fence_ = std::move(fence);
    key_ = key;
    held_ = false;
  }
  cv_.notify_all();
}

}  // namespace brenic::platform::gl
