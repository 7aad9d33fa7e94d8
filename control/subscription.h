// Subscription: the handle of one notification handler registered with an engine. Destroying or
// resetting it removes the handler; a call already running on another thread may still finish
// (handlers must tolerate that). Move-only; Reset is idempotent.
#pragma once

#include <functional>
#include <utility>

namespace brenic::engine::control {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  Subscription(Subscription&& other) noexcept : unsubscribe_(std::exchange(other.unsubscribe_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Reset();
      unsubscribe_ = std::exchange(other.unsubscribe_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset() {
    if (auto unsubscribe = std::exchange(unsubscribe_, {})) unsubscribe();
  }

 private:
  std::function<void()> unsubscribe_;
};

}  // namespace brenic::engine::control
