/*
 * Moves a quality level by runs of observations: consecutive bad ones raise it, consecutive calm
 * ones lower it, and the level decides on which ticks the preview renders.
 */
#include "core/step_down_governor.h"

namespace brenic::engine {

void StepDownGovernor::Observe(int64_t missed, double work_p99_ms, double period_ms) {
  // At a 16.67 ms period, any miss or a p99 above about 13.3 ms counts as bad; no miss and a p99
  // under about 6.67 ms counts as calm.
  if (missed > 0 || work_p99_ms > 0.8 * period_ms) {
    ++bad_count_;
    calm_count_ = 0;
  } else {
    bad_count_ = 0;
    if (missed == 0 && work_p99_ms < 0.4 * period_ms) {
      ++calm_count_;
    } else {
      calm_count_ = 0;  // between 40 % and 80 % of the period: neither bad nor calm
    }
  }
  const int32_t level = Level();
  // Stepping down is checked first and clears its run, so each further step needs a full new run
  // of bad observations.
  if (bad_count_ >= step_down_after_ && level < kMaxLevel) {
    level_.store(level + 1, std::memory_order_relaxed);
    bad_count_ = 0;
    return;
  }
  if (calm_count_ >= step_up_after_ && level > 0) {
    level_.store(level - 1, std::memory_order_relaxed);
    calm_count_ = 0;
  }
}

bool StepDownGovernor::RenderPreviewOnTick(int64_t tick) const {
  switch (Level()) {
    case 0:
      return true;
    case 1:
      // Level 1 renders the preview on every second tick, level 2 on every fourth, and higher
      // levels not at all.
      return tick % 2 == 0;
    case 2:
      return tick % 4 == 0;
    default:
      return false;
  }
}

}  // namespace brenic::engine
