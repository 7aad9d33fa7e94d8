// The health document: timing and load figures, printed every 5 s by the program and sent as the
// "health" state key. The frame clock's figures are read here (0 without a clock); the figures of
// the other parts are read once by the caller and passed in. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "core/frame_clock.h"
#include "core/rational.h"

namespace brenic::engine::host {

struct HealthFigures {
  Rational Fps{30, 1};
  int64_t Ticks = 0;                  // the video engine's ticks
  const FrameClock* Clock = nullptr;  // none: its figures read 0 and "stall" null
  double GpuMsP99 = 0;                // the compositor's GPU time
  double Cpu = 0;                     // last process CPU percentage
  double CpuSystem = 0;               // last system CPU percentage
  int32_t StepDown = 0;               // the load governor's level
  int64_t AudioLateBlocks = 0;
  double MemMB = 0;                   // WorkingSetMiB()
  std::string GpuMem = "(-1, -1, -1, -1)";
};

// {"fps","ticks","measuredTicks","missed","renderMsP50","renderMsP99","intervalMsP99","gpuMsP99",
//  "renderAllocBytes","cpu","cpuSystem","stepDown","audioLateBlocks","gc","memMB","gpuMem","stall"}.
// "gc" is 0: no collector.
boost::json::object HealthJson(const HealthFigures& figures);

// The process's resident memory in MiB (second field of /proc/self/statm times the page size),
// rounded to 1 decimal; 0 when unreadable.
double WorkingSetMiB();

}  // namespace brenic::engine::host
