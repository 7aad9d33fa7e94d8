// ThumbTimings: the pauses and bounds of the thumbnail encoder's supervisor, with the engine's
// values as defaults; tests shorten them. A plain value, any thread; all in ms.
#pragma once

#include <cstdint>

namespace brenic::engine::output {

struct ThumbTimings {
  int32_t WatchStepMs = 500;
  int32_t RestartMaxMs = 3000;   // the pause after a run that ended at once
  int32_t RestartMinMs = 500;    // the pause after a long run
  int32_t RestartSpanMs = 4000;  // runs in between: the time left up to this after the run's start
  int32_t ExitWaitMs = 1000;
  int32_t JoinMs = 2000;
  int32_t DisposeJoinMs = 6000;
  int32_t ReadbackMs = 2000;
  int32_t WriterWaitMs = 200;
};

}  // namespace brenic::engine::output
