// FeedTimings: every pause and bound of the preview feeds' supervisors in one place, with the
// engine's values as defaults; tests shorten them. A plain value, any thread; all in ms.
#pragma once

#include <cstdint>

namespace brenic::engine::output {

struct FeedTimings {
  int32_t WatchStepMs = 500;     // one look at the encoder while it runs
  int32_t StallSteps = 10;       // steps without a new access unit before the encoder is killed
  int32_t QuickRunMs = 4000;     // a run shorter than this that gave nothing counts as a failure
  int32_t BackoffBaseMs = 500;   // first pause after a run; doubled per failure
  int32_t BackoffMaxMs = 5000;
  int32_t ExitWaitMs = 1000;     // after the watch, before the process tree is killed
  int32_t JoinMs = 2000;         // writer and reader, per run
  int32_t DisposeJoinMs = 8000;  // the supervisor, on Dispose
  int32_t ReadbackMs = 2000;     // a staging read still busy after this skips the picture
  int32_t WriterWaitMs = 200;    // the writer re-checks the run's end at least this often
};

}  // namespace brenic::engine::output
