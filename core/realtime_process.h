// RealtimeProcess::Configure: the once-per-process real-time set-up, called first thing in main
// (before the signal mask and before any thread starts: nice and timer slack are per thread on
// Linux and are inherited by the threads created afterwards). Best effort: refusals are ignored.
#pragma once

#include "platform/base/thread_priority.h"

namespace brenic::engine {

enum class ProcessPriority {
  Normal,  // nice unchanged
  High,    // nice -10
};

class RealtimeProcess {
 public:
  static constexpr int kHighNice = -10;
  // Runs once per process (an atomic flag makes later calls return at once). Returns true when
  // this call did the set-up.
  static bool Configure(ProcessPriority priority,
                        platform::ISchedCalls& calls = platform::SystemSchedCalls());
};

}  // namespace brenic::engine
