// VirtualTime: a time source for the capture tests whose clock moves only when the code under test
// sleeps or spins, and never past a limit the test sets. A thread that wants to go beyond the
// limit parks there; RunUntil moves the limit and returns once the thread has parked again, that
// is once it has done everything due up to the new limit. Schedules are thus checked frame by
// frame on exact virtual times, independent of how fast the machine runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/base/time_source.h"

namespace brenic::engine::capture::testing_time {

class VirtualTime final : public platform::ITimeSource {
 public:
  static constexpr int64_t kStart = 1'000'000'000'000;  // ns; any value far from 0
  static constexpr int64_t kPauseStep = 50'000;         // ns per spin pause

  int64_t Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  int SleepUntil(int64_t deadline) override {
    std::unique_lock lock(mu_);
    Advance(lock, deadline);
    return 0;
  }
  void Pause() override {
    std::unique_lock lock(mu_);
    Advance(lock, now_ + kPauseStep);
  }

  // Lets time run to limit and waits until the user thread parks there. False when it did not
  // park within a generous real-time bound (a hang guard: the thread ended or never waits).
  bool RunUntil(int64_t limit) {
    std::unique_lock lock(mu_);
    limit_ = limit;
    parked_ = false;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return parked_; });
  }
  // No limit any more: time jumps to every deadline at once.
  void Release() {
    std::lock_guard lock(mu_);
    limit_ = std::numeric_limits<int64_t>::max();
    cv_.notify_all();
  }

 private:
  // Moves now toward target; parks while now already sits at the limit and target lies beyond.
  void Advance(std::unique_lock<std::mutex>& lock, int64_t target) {
    while (target > limit_ && now_ >= limit_) {
      parked_ = true;
      cv_.notify_all();
      cv_.wait(lock);
    }
    now_ = std::max(now_, std::min(target, limit_));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_ = kStart;  // guarded by mu_
  int64_t limit_ = kStart;  // guarded by mu_
  bool parked_ = false;   // guarded by mu_
};

}  // namespace brenic::engine::capture::testing_time
