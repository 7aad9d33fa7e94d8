// ShutdownWait: the program's main wait, from the listening line to the shut-down. SIGINT and
// SIGTERM are blocked in every thread from program entry (platform/base/signals.h), so one that
// arrives during start-up stays pending and ends the first wait at once; one that arrives later
// (during the shut-down) stays pending and changes nothing. The wait ends on a signal or at the
// run time's end; each full period in between calls on_period (the health line).
// Runs on the thread that blocked the signals (the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace brenic::engine::host {

enum class ShutdownCause { Signal, RunTimeOver };

struct ShutdownWait {
  static constexpr std::chrono::milliseconds kPeriod{5000};

  // seconds <= 0: no run time. start_ns: CLOCK_MONOTONIC time the run time counts from.
  static ShutdownCause Run(int32_t seconds, int64_t start_ns, const std::function<void()>& on_period,
                           std::chrono::milliseconds period = kPeriod);
};

}  // namespace brenic::engine::host
