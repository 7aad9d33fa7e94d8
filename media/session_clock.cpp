/*
 * Paces a decode session's threads on one shared clock: the first unpaused WaitFor fixes the
 * origin, a wait is due at origin plus accumulated pause plus media time less lead, and Resume
 * adds each pause's length to that accumulated pause.
 */
#include "media/session_clock.h"

#include <algorithm>
#include <cstdint>

#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"

namespace brenic::engine::media {

SessionClock::SessionClock(platform::ITimeSource& time, bool paused) : time_(time), paused_(paused) {
  if (paused) paused_at_ = time_.Now();
}

bool SessionClock::WaitFor(double seconds, double lead_ms, const std::atomic<bool>& stopping) {
  // The lead comes off the media time: 2 s with a 20 ms lead gives an offset of 1.98e9 ns.
  const int64_t offset = platform::ToInt64(static_cast<double>(platform::kNsPerSecond) * (seconds - lead_ms / 1000));
  while (!stopping.load(std::memory_order_acquire)) {
    const int64_t now = time_.Now();
    bool paused;
    int64_t base = 0;
    {
      std::lock_guard lock(mu_);
      paused = paused_;
      if (!paused && !started_) {
        started_ = true;
        origin_ = now;
      }
      base = origin_ + paused_ns_;
    }
    if (paused) {
      time_.SleepUntil(now + 5 * platform::kNsPerMs);
      continue;
    }
    int64_t due;
    // An overflowing sum saturates in the offset's direction instead of wrapping, so a huge
    // positive offset is never due and a huge negative one is due at once.
    if (__builtin_add_overflow(base, offset, &due)) due = offset > 0 ? INT64_MAX : INT64_MIN;
    if (due <= now) return true;
    const int64_t left_ms = (due - now) / platform::kNsPerMs;  // whole ms, toward zero
    time_.SleepUntil(now + std::clamp<int64_t>(left_ms, 1, 10) * platform::kNsPerMs);
  }
  return false;
}

void SessionClock::Pause() {
  const int64_t now = time_.Now();
  std::lock_guard lock(mu_);
  if (paused_) return;
  paused_ = true;
  paused_at_ = now;
}

void SessionClock::Resume() {
  const int64_t now = time_.Now();
  std::lock_guard lock(mu_);
  if (!paused_) return;
  // A pause that ends before the origin is set adds nothing, because the origin taken later
  // already lies after it.
  if (started_) paused_ns_ += now - paused_at_;
  paused_ = false;
}

bool SessionClock::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

}  // namespace brenic::engine::media
