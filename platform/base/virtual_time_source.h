// VirtualTimeSource: a deterministic ITimeSource for tests. Time moves only when a sleep reaches
// its deadline, a pause adds its step, or the test calls Advance. Sleeps and reads are recorded.
// An optional on-sleep hook runs on the sleeping thread before the jump (tests take snapshots or
// inject stalls there). Once parked, every sleep also sleeps 1 ms of real time, so a loop that
// keeps running on virtual time until its Stop (maybe at real-time priority) does not hog a core.
// Thread-safe: the code under test and the test may use it from different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/time_source.h"

namespace brenic::platform {

class VirtualTimeSource final : public ITimeSource {
 public:
  static constexpr int64_t kDefaultStartNs = 1'000'000'000;

  explicit VirtualTimeSource(int64_t start_ns = kDefaultStartNs, int64_t pause_step_ns = 50'000)
      : now_(start_ns), pause_step_(pause_step_ns) {}

  // Runs on the sleeping thread with the deadline, before time moves. Set before the source is
  // shared with another thread.
  void SetOnSleep(std::function<void(int64_t deadline_ns)> hook) { on_sleep_ = std::move(hook); }
  // From now on every sleep also sleeps 1 ms of real time.
  void Park() { parked_.store(true); }

  int64_t Now() override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return now_.load();
  }
  int SleepUntil(int64_t deadline_ns) override {
    if (on_sleep_) on_sleep_(deadline_ns);
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(deadline_ns);
    }
    if (parked_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t now = now_.load();
    while (now < deadline_ns && !now_.compare_exchange_weak(now, deadline_ns)) {
    }
    return 0;
  }
  void Pause() override {
    pauses_.fetch_add(1, std::memory_order_relaxed);
    now_.fetch_add(pause_step_.load());
  }

  void Advance(int64_t ns) { now_.fetch_add(ns); }
  void SetPauseStep(int64_t ns) { pause_step_.store(ns); }
  int64_t Reads() const { return reads_.load(); }
  int64_t Pauses() const { return pauses_.load(); }
  std::vector<int64_t> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void ClearCounters() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
    reads_.store(0);
    pauses_.store(0);
  }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> pause_step_;
  std::atomic<int64_t> reads_{0};
  std::atomic<int64_t> pauses_{0};
  std::atomic<bool> parked_{false};
  std::function<void(int64_t)> on_sleep_;  // set before sharing, then read only
  mutable std::mutex mu_;
  std::vector<int64_t> sleeps_;  // guarded by mu_
};

}  // namespace brenic::platform
