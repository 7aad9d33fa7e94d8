#include "core/realtime_process.h"

#include <atomic>

namespace brenic::engine {

namespace {
std::atomic<bool> g_configured{false};
}

bool RealtimeProcess::Configure(ProcessPriority priority, platform::ISchedCalls& calls) {
  if (g_configured.exchange(true)) return false;
  // Power throttling has no Linux counterpart. The priority class becomes the main thread's nice,
  // which every later thread inherits.
  if (priority == ProcessPriority::High) calls.SetNice(0, kHighNice);
  // 1 ms timer resolution: the smallest timer slack (0 would mean "the default").
  calls.SetTimerSlack(1);
  return true;
}

}  // namespace brenic::engine
