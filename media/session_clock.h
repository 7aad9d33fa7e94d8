// SessionClock: the pace of one decode session, shared by its picture and sound threads.
// Whichever thread first waits while running starts the clock (its origin); a due time is
// origin + time spent paused since then + the media time. Pausing stops the clock: waits then
// hold (5 ms naps) until Resume, which moves every later due time by the pause's length.
// Waits sleep in steps of 1 to 10 ms (a stop is seen within 10 ms) and never spin.
//
// Threads: WaitFor on the session's two threads; Pause, Resume and Paused from any thread.
// Time comes from an ITimeSource (virtual in tests), in ns.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/base/time_source.h"

namespace brenic::engine::media {

class SessionClock {
 public:
  SessionClock(platform::ITimeSource& time, bool paused);

  // Waits until lead_ms before media time `seconds` is due. True when due, false once stopping
  // is set.
  bool WaitFor(double seconds, double lead_ms, const std::atomic<bool>& stopping);
  void Pause();
  void Resume();
  bool Paused() const;
  platform::ITimeSource& Time() const { return time_; }

 private:
  platform::ITimeSource& time_;
  mutable std::mutex mu_;
  bool paused_;            // guarded by mu_
  bool started_ = false;   // guarded by mu_; origin_ is set
  int64_t origin_ = 0;     // guarded by mu_; ns
  int64_t paused_ns_ = 0;  // guarded by mu_; paused since the origin
  int64_t paused_at_ = 0;  // guarded by mu_; ns, start of the current pause
};

}  // namespace brenic::engine::media
