// Test doubles for the camera module: a counted request token, a virtual clock for the streaming
// thread, and small helpers to take events and samples.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include <algorithm>

#include "vcam-module/stream_clock.h"
#include "vcam-module/stream_options.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module::testing {

class Token final : public IUnknown {
 public:
  int32_t QueryInterface(const Guid&, void** out) noexcept override {
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() noexcept override { return ++refs_; }
  uint32_t Release() noexcept override { return --refs_; }
  uint32_t Refs() const { return refs_; }

 private:
  std::atomic<uint32_t> refs_{1};
};

// Time moves only when the streaming thread waits for a deadline (it jumps there), when the test
// advances it, or by IdleStep at each idle wait. With HoldDeadlines a deadline wait does not jump.
class VirtualClock final : public StreamClock {
 public:
  static constexpr int64_t kStart = 1'000'000'000'000;

  int64_t Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Wait(int64_t deadline, int timeout_ms) override {
    std::unique_lock lock(mu_);
    longest_wait_ms_ = std::max(longest_wait_ms_, timeout_ms);
    if (deadline > 0 && !hold_) {
      if (!woken_ && deadline > now_) now_ = deadline;
    } else {
      const bool woke = cv_.wait_for(lock, std::chrono::milliseconds(idle_step_ > 0 ? 1 : 20), [&] { return woken_; });
      if (!woke && deadline == 0) now_ += idle_step_;
    }
    woken_ = false;
  }
  void Wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  bool Ready() const override { return true; }

  void Advance(int64_t ns) {
    std::lock_guard lock(mu_);
    now_ += ns;
  }
  void SetIdleStep(int64_t ns) {
    std::lock_guard lock(mu_);
    idle_step_ = ns;
  }
  void HoldDeadlines(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  int LongestWaitMs() {
    std::lock_guard lock(mu_);
    return longest_wait_ms_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_ = kStart;
  int64_t idle_step_ = 0;
  bool hold_ = false;
  bool woken_ = false;
  int longest_wait_ms_ = 0;
};

// A private memory name and a virtual clock the test keeps a pointer to.
struct VirtualOptions {
  StreamOptions Options;
  VirtualClock* Clock = nullptr;

  VirtualOptions() {
    static std::atomic<int> next{0};
    Options.SectionName = "/BrenicLiveVCam-mtest-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    Options.MakeClock = [this] {
      auto clock = std::make_unique<VirtualClock>();
      Clock = clock.get();
      return clock;
    };
  }
  ~VirtualOptions() { ::shm_unlink(Options.SectionName.c_str()); }
};

template <typename Generator>
VcamEvent TakeEvent(Generator* generator) {
  VcamEvent event{};
  EXPECT_EQ(generator->GetEvent(kWait, &event), kOk);
  return event;
}

// Event types left on a queue, without waiting; their objects released.
template <typename Generator>
std::vector<uint32_t> DrainTypes(Generator* generator) {
  std::vector<uint32_t> types;
  VcamEvent event{};
  while (generator->GetEvent(kNoWait, &event) == kOk) {
    types.push_back(event.Type);
    if (event.Object) event.Object->Release();
  }
  return types;
}

}  // namespace brenic::vcam::module::testing
