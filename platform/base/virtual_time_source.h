// VirtualTimeSource: a deterministic ITimeSource for tests. Time moves only when a sleep reaches
// its deadline, a pause adds its step, or the test calls Advance. Sleeps and reads are recorded.
// Thread-safe: the code under test and the test may use it from different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/base/time_source.h"

namespace brenic::platform {

class VirtualTimeSource final : public ITimeSource {
 public:
  explicit VirtualTimeSource(int64_t start_ns = 1'000'000'000, int64_t pause_step_ns = 50'000)
      : now_(start_ns), pause_step_(pause_step_ns) {}

  int64_t Now() override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return now_.load();
  }
  int SleepUntil(int64_t deadline_ns) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(deadline_ns);
    }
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
  mutable std::mutex mu_;
  std::vector<int64_t> sleeps_;  // guarded by mu_
};

}  // namespace brenic::platform
