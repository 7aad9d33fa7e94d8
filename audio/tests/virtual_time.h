// VirtualTime: a time source for tests. Sleeping jumps to the deadline at once; a pause moves
// 50 us, so the waiter's final 1 ms spin lands on whole milliseconds. OnSleep runs on the sleeping
// thread before the jump (tests take snapshots or inject stalls there). Once parked, every sleep
// also sleeps 1 ms of real time. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/base/time_source.h"

namespace brenic::engine::audio::testing {

class VirtualTime final : public platform::ITimeSource {
 public:
  static constexpr int64_t kOrigin = 1'000'000'000'000;  // ns; any non-zero origin

  int64_t Now() override { return now_.load(); }
  int SleepUntil(int64_t deadline) override {
    if (OnSleep) OnSleep(deadline);
    // A run that has what it needs keeps going until Stop: let it sleep for real, so a loop at
    // real-time priority does not hog a core meanwhile.
    if (parked_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t current = now_.load();
    while (deadline > current && !now_.compare_exchange_weak(current, deadline)) {
    }
    return 0;
  }
  void Pause() override { now_.fetch_add(50'000); }
  void Advance(int64_t ns) { now_.fetch_add(ns); }
  void Park() { parked_.store(true); }

  // Set before the clock is shared with a thread.
  std::function<void(int64_t deadline)> OnSleep;

 private:
  std::atomic<int64_t> now_{kOrigin};
  std::atomic<bool> parked_{false};
};

}  // namespace brenic::engine::audio::testing
