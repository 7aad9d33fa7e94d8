// ModuleCounts: the module-wide count of live objects (activation objects, sources, streams,
// samples) and of server locks; DllCanUnloadNow answers from them. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace brenic::vcam::module {

class ModuleCounts {
 public:
  static void ObjectCreated() { objects_.fetch_add(1, std::memory_order_relaxed); }
  static void ObjectDestroyed() { objects_.fetch_sub(1, std::memory_order_acq_rel); }
  static void Lock(bool lock) { locks_.fetch_add(lock ? 1 : -1, std::memory_order_acq_rel); }
  static bool Idle() {
    return objects_.load(std::memory_order_acquire) == 0 && locks_.load(std::memory_order_acquire) == 0;
  }
  static int32_t Objects() { return objects_.load(std::memory_order_acquire); }

 private:
  static inline std::atomic<int32_t> objects_{0};
  static inline std::atomic<int32_t> locks_{0};
};

}  // namespace brenic::vcam::module
