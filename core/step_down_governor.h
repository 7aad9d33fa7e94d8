// StepDownGovernor: lowers how often the preview is rendered when the machine cannot keep up
// (two bad windows in a row step down one level), and raises it after a calm spell (thirty calm
// windows step up one level). Levels: 0 every tick, 1 even ticks, 2 every fourth tick, 3 never.
// Observe and RenderPreviewOnTick run on the render thread; Level may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace brenic::engine {

class StepDownGovernor {
 public:
  static constexpr int32_t kMaxLevel = 3;

  StepDownGovernor(int32_t step_down_after, int32_t step_up_after)
      : step_down_after_(step_down_after), step_up_after_(step_up_after) {}

  // One observation per measurement window.
  void Observe(int64_t missed, double work_p99_ms, double period_ms);
  bool RenderPreviewOnTick(int64_t tick) const;

  int32_t Level() const { return level_.load(std::memory_order_relaxed); }
  int32_t BadCount() const { return bad_count_; }
  int32_t CalmCount() const { return calm_count_; }

 private:
  std::atomic<int32_t> level_{0};
  const int32_t step_down_after_;
  const int32_t step_up_after_;
  int32_t bad_count_ = 0;   // render thread only
  int32_t calm_count_ = 0;  // render thread only
};

}  // namespace brenic::engine
