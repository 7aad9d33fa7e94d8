// Best-effort thread and process priorities. The design's scheduler tasks map to SCHED_FIFO with
// SCHED_RESET_ON_FORK (so llvmpipe workers and child processes never inherit real time), else to
// a lower nice value, else to nothing. A refusal never fails anything: it is counted and ignored.
// The system calls sit behind ISchedCalls so the fallbacks can be tested.
#pragma once

#include <cstdint>

namespace brenic::platform {

enum class ThreadPriority {
  Normal,
  AboveNormal,  // nice: process nice - 2
  Highest,      // nice: process nice - 5
  Games,        // SCHED_FIFO 10, else as Highest
  ProAudio,     // SCHED_FIFO 20, else as Highest
};

enum class PriorityOutcome { Realtime, Nice, None };

// Each call returns 0 or an errno value. tid 0 means the calling thread.
class ISchedCalls {
 public:
  virtual ~ISchedCalls() = default;
  virtual int SetFifo(int tid, int priority) = 0;  // SCHED_FIFO | SCHED_RESET_ON_FORK
  virtual int SetOther(int tid) = 0;               // back to SCHED_OTHER, priority 0
  virtual int SetNice(int tid, int nice) = 0;      // setpriority(PRIO_PROCESS, tid, nice)
  virtual int ProcessNice() = 0;                   // the main thread's nice value
  virtual int SetTimerSlack(unsigned long ns) = 0; // prctl(PR_SET_TIMERSLACK)
};

ISchedCalls& SystemSchedCalls();

constexpr int kGamesFifoPriority = 10;
constexpr int kProAudioFifoPriority = 20;
constexpr int kAboveNormalNiceOffset = -2;
constexpr int kHighestNiceOffset = -5;

// Applies a priority to the calling thread; never throws.
PriorityOutcome ApplyThreadPriority(ThreadPriority priority, ISchedCalls& calls = SystemSchedCalls());
// Leaves real time (SCHED_OTHER) for the calling thread; errors ignored.
void RevertThreadPriority(ISchedCalls& calls = SystemSchedCalls());
// Refusals seen so far in this process (each refused call counts once).
int64_t PriorityRefusals();

}  // namespace brenic::platform
