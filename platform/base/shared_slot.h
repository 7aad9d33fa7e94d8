// SharedSlot<T>: a value shared between threads and replaced whole (strings, callbacks, lists).
// Readers copy the shared_ptr out under a short lock and then use it without one; writers swap in
// a new immutable value. Used instead of std::atomic<std::shared_ptr>, whose g++ 12 lock bit is
// invisible to ThreadSanitizer. Any thread may call any method.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace brenic::platform {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
    // old dies here, outside the lock: its destructor may take other locks.
  }

  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }

  void Emplace(T value) { Store(std::make_shared<const T>(std::move(value))); }
  void Reset() { Store(nullptr); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace brenic::platform
