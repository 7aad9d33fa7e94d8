// PrecisionWaiter: waits to a deadline in counter ticks with sub-millisecond accuracy. Long waits
// sleep on CLOCK_MONOTONIC until 1 ms before the deadline (never spinning through them); the last
// stretch, and any wait of 2 ms or less, is a spin with 20 pauses between reads.
// One waiter belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/time_source.h"

namespace brenic::engine {

class PrecisionWaiter {
 public:
  // time: the time source to read and sleep on; null means real time. The waiter co-owns it.
  explicit PrecisionWaiter(std::shared_ptr<platform::ITimeSource> time = nullptr);

  // Returns once now >= deadline (counter ticks). Returns 0, or the sleep call's error code.
  int WaitUntil(int64_t deadline);
  // Sleeps min(ms, 1000) ms; ms <= 0 or NaN returns at once.
  void Sleep(double ms);

  platform::ITimeSource& Time() { return *time_; }
  // Non-owning handle on the process's real time source.
  static std::shared_ptr<platform::ITimeSource> SystemTime();

 private:
  std::shared_ptr<platform::ITimeSource> time_;
};

}  // namespace brenic::engine
