// ITimeSource: the seam between timing code (waiters, clocks, pacers) and real time, so tests can
// drive them on a virtual clock. The system source reads CLOCK_MONOTONIC and really sleeps.
// Implementations must be safe to call from any thread.
#pragma once

#include <cstdint>

namespace brenic::platform {

class ITimeSource {
 public:
  virtual ~ITimeSource() = default;
  // ns, CLOCK_MONOTONIC (or the virtual equivalent)
  virtual int64_t Now() = 0;
  // Absolute sleep; returns 0 or an error code.
  virtual int SleepUntil(int64_t deadline_ns) = 0;
  // One spin-loop pause between two reads of Now while busy-waiting.
  virtual void Pause() = 0;
};

// The process-wide real time source (stateless).
ITimeSource& SystemTimeSource();

}  // namespace brenic::platform
