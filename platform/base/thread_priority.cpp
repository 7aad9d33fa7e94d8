/*
 * Applies a requested priority to the calling thread through the ISchedCalls interface. Real-time
 * requests try SCHED_FIFO first and fall back to a lower nice value. Nice-based requests offset
 * the process's nice value and clamp it to the valid range. Every refused call increments one
 * process-wide counter, and nothing is thrown or propagated beyond the returned outcome.
 */
#include "platform/base/thread_priority.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#ifndef SCHED_RESET_ON_FORK
// Fallback for headers that lack the flag; OR-ed into the policy so children do not inherit
// SCHED_FIFO.
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace brenic::platform {

namespace {

std::atomic<int64_t> g_refusals{0};

// Passes rc through unchanged, so it can wrap a call inside a condition while still counting
// nonzero results.
int Record(int rc) {
  if (rc != 0) g_refusals.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

class SystemCalls final : public ISchedCalls {
 public:
  int SetFifo(int tid, int priority) override {
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
  }
  int SetOther(int tid) override {
    sched_param param{};
    return sched_setscheduler(tid, SCHED_OTHER, &param) == 0 ? 0 : errno;
  }
  int SetNice(int tid, int nice) override {
    // A tid of 0 is turned into the caller's own kernel tid, so the nice value is set for this
    // thread by explicit id.
    if (tid == 0) tid = static_cast<int>(gettid());
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
  }
  int ProcessNice() override {
    // getpriority can legitimately return -1, so errno is cleared and checked instead of the
    // return value; on error the base is 0.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? nice : 0;
  }
  int SetTimerSlack(unsigned long ns) override {
    return prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0 ? 0 : errno;
  }
};

// Keeps the result within the nice range -20..19; for example, process nice -18 with offset -5
// gives -23, clamped to -20.
int ClampNice(int nice) { return nice < -20 ? -20 : (nice > 19 ? 19 : nice); }

}  // namespace

ISchedCalls& SystemSchedCalls() {
  static SystemCalls calls;
  return calls;
}

PriorityOutcome ApplyThreadPriority(ThreadPriority priority, ISchedCalls& calls) {
  int offset = 0;
  switch (priority) {
    case ThreadPriority::Normal:
      return PriorityOutcome::None;
    case ThreadPriority::Games:
    case ThreadPriority::ProAudio: {
      const int fifo = priority == ThreadPriority::Games ? kGamesFifoPriority : kProAudioFifoPriority;
      // If FIFO is refused, the refusal is counted and the request falls back to the Highest
      // offset. If the nice call below is also refused, one request has counted two refusals.
      if (Record(calls.SetFifo(0, fifo)) == 0) return PriorityOutcome::Realtime;
      offset = kHighestNiceOffset;
      break;
    }
    case ThreadPriority::AboveNormal:
      offset = kAboveNormalNiceOffset;
      break;
    case ThreadPriority::Highest:
      offset = kHighestNiceOffset;
      break;
  }
  // Example: process nice 0 with AboveNormal gives SetNice(0, -2); Normal never reaches this line.
  if (Record(calls.SetNice(0, ClampNice(calls.ProcessNice() + offset))) == 0) return PriorityOutcome::Nice;
  return PriorityOutcome::None;
}

void RevertThreadPriority(ISchedCalls& calls) { calls.SetOther(0); }

int64_t PriorityRefusals() { return g_refusals.load(std::memory_order_relaxed); }

}  // namespace brenic::platform
