// Event: a manual- or auto-reset event (set, reset, wait with timeout), the stand-in for the
// design's event handles. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brenic::platform {

class Event {
 public:
  explicit Event(bool initially_set = false, bool auto_reset = false)
      : set_(initially_set), auto_reset_(auto_reset) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
    if (auto_reset_) set_ = false;
  }
  // True when the event was set within the timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return set_; })) return false;
    if (auto_reset_) set_ = false;
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_;  // guarded by mu_
  const bool auto_reset_;
};

}  // namespace brenic::platform
