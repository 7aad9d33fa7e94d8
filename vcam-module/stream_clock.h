// StreamClock: the streaming thread's time and waits, injectable so that pacing can be tested in
// virtual time. Times are CLOCK_MONOTONIC nanoseconds. Wake() ends a Wait early (a new request or
// shut-down); a wake that arrives before the Wait is kept for it. Wait and Now: the streaming
// thread; Wake: any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace brenic::vcam::module {

class StreamClock {
 public:
  virtual ~StreamClock() = default;
  virtual int64_t Now() = 0;
  // Until Wake, until deadline (absolute; 0 = none), or at most timeout_ms.
  virtual void Wait(int64_t deadline, int timeout_ms) = 0;
  virtual void Wake() = 0;
  // False when the clock's descriptors could not be made.
  virtual bool Ready() const = 0;

  // CLOCK_MONOTONIC with an eventfd and a timerfd armed at absolute deadlines.
  static std::unique_ptr<StreamClock> System();
};

}  // namespace brenic::vcam::module
