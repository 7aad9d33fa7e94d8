// RunCaptured: a short, bounded child run (version queries, probes, media probing). stdin is
// /dev/null; stdout and stderr are drained together in one poll loop (reading one to its end
// first deadlocks once the other fills its pipe), and the time-out is waited on the pidfd.
// When the leader exits in time, what is left of its group is killed, so both pipes then reach
// EOF; a descendant that left the group and holds a pipe open is given 1 s of quiet after the
// exit, or while it keeps writing, the rest of the time-out. On time-out the group is killed and
// the result is (-1, timed_out). A cancel, when given, is waited on beside the child: once it
// fires the group is killed at once and the result is (-1, cancelled), so an owner that stops is
// never held by a run it no longer wants. Each stream keeps at most kMaxCaptured bytes, its tail
// (the last lines are the ones callers read).
// Any thread; blocks the caller for up to timeout_ms, or 1 s after the leader's exit when later.
#pragma once

#include <string>
#include <vector>

#include "platform/base/cancel_source.h"

namespace brenic::platform {

struct CapturedRun {
  int exit_code = -1;       // -1 on time-out; 128 + signal when a signal ended the child
  bool timed_out = false;
  bool cancelled = false;   // the cancel fired before the child ended; exit_code -1
  std::string err;          // raw bytes of stderr (tail)
  std::string out;          // raw bytes of stdout (tail)
  double ms = 0;            // stopwatch from just before the start, CLOCK_MONOTONIC
};

constexpr size_t kMaxCaptured = 1 << 20;

// Throws SpawnError when the executable cannot be started. A cancel that already fired starts
// nothing.
CapturedRun RunCaptured(const std::string& exe, const std::vector<std::string>& args, int timeout_ms,
                        const CancelSource* cancel = nullptr);

}  // namespace brenic::platform
