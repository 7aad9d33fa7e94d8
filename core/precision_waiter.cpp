/*
 * Waits to a tick deadline by sleeping through the long part on the time source and spinning the
 * rest, and offers a capped plain sleep. Every read, sleep and pause goes through the held time
 * source.
 */
#include "core/precision_waiter.h"

#include <cmath>

#include "core/mono_clock.h"

namespace brenic::engine {

namespace {
constexpr int kPausesPerRead = 20;
constexpr int64_t kSleepThreshold = MonoClock::Frequency / 500;  // 2 ms
constexpr int64_t kWakeEarly = MonoClock::Frequency / 1000;       // 1 ms
constexpr double kMaxSleepMs = 1000.0;
}  // namespace

std::shared_ptr<platform::ITimeSource> PrecisionWaiter::SystemTime() {
  // Aliasing constructor with an empty owner: the pointer refers to the process-wide source and
  // never deletes it.
  return std::shared_ptr<platform::ITimeSource>(std::shared_ptr<void>(), &platform::SystemTimeSource());
}

PrecisionWaiter::PrecisionWaiter(std::shared_ptr<platform::ITimeSource> time)
    : time_(time ? std::move(time) : SystemTime()) {}

int PrecisionWaiter::WaitUntil(int64_t deadline) {
  int rc = 0;
  int64_t now = time_->Now();
  // A deadline 5 ms away sleeps until 4 ms and spins the last 1 ms; one 1.5 ms away only spins.
  if (deadline - now > kSleepThreshold) {
    rc = time_->SleepUntil(deadline - kWakeEarly);
    // Read again because the sleep may end early or late; a late wake skips the spin.
    now = time_->Now();
  }
  while (now < deadline) {
    for (int i = 0; i < kPausesPerRead; ++i) time_->Pause();
    now = time_->Now();
  }
  // The spin runs even when the sleep failed, so the deadline is still met and only the code
  // reports the failure.
  return rc;
}

void PrecisionWaiter::Sleep(double ms) {
  if (!(ms > 0)) return;  // also NaN
  const double capped = ms < kMaxSleepMs ? ms : kMaxSleepMs;
  time_->SleepUntil(time_->Now() + MonoClock::FromMs(capped));
}

}  // namespace brenic::engine
