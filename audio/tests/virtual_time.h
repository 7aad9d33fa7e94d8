// VirtualTime: a time source for tests. Sleeping jumps to the deadline at once; a pause moves
// 50 us, so the waiter's final 1 ms spin lands on whole milliseconds. OnSleep runs on the sleeping
// thread before the jump (tests take snapshots or inject stalls there). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/base/time_source.h"

namespace brenic::engine::audio::testing {

class VirtualTime final : public platform::ITimeSource {
 public:
  static constexpr int64_t kOrigin = 1'000'000'000'000;  // ns; any non-zero origin

  int64_t Now() override { return now_.load(); }
  int SleepUntil(int64_t deadline) override {
    if (OnSleep) OnSleep(deadline);
    int64_t current = now_.load();
    while (deadline > current && !now_.compare_exchange_weak(current, deadline)) {
    }
    return 0;
  }
  void Pause() override { now_.fetch_add(50'000); }
  void Advance(int64_t ns) { now_.fetch_add(ns); }

  // Set before the clock is shared with a thread.
  std::function<void(int64_t deadline)> OnSleep;

 private:
  std::atomic<int64_t> now_{kOrigin};
};

}  // namespace brenic::engine::audio::testing
