// MonoClock: the engine's time base. Counter ticks are CLOCK_MONOTONIC nanoseconds, so Frequency
// is 1e9; presentation times are 100-ns units; settings and statistics are milliseconds (double).
// Static and stateless: any thread.
#pragma once

#include <cstdint>

namespace brenic::engine {

class MonoClock {
 public:
  // Counter ticks per second.
  static constexpr int64_t Frequency = 1'000'000'000;

  static int64_t Now();
  // ticks * 1000 / Frequency, as double.
  static double ToMs(int64_t ticks) { return static_cast<double>(ticks) / 1e6; }
  // Frequency * ms / 1000 truncated toward zero, saturating; NaN gives 0.
  static int64_t FromMs(double ms);
};

}  // namespace brenic::engine
