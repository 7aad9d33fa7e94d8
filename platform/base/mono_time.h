// The monotonic time base (CLOCK_MONOTONIC, nanoseconds since boot) and the raw waits on it.
// Thread CPU and process CPU clocks for statistics. Any thread.
#pragma once

#include <cstdint>

namespace brenic::platform {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;

// CLOCK_MONOTONIC in ns. Not _RAW: clock_nanosleep refuses that clock.
int64_t MonoNowNs();
// Absolute sleep on CLOCK_MONOTONIC until deadline_ns, repeated on EINTR. Returns 0 or the error
// code (errno is left alone).
int SleepUntilNs(int64_t deadline_ns);
// Relative sleep; ns <= 0 returns at once.
int SleepForNs(int64_t ns);
// A poll() timeout that covers ns: whole ms rounded up, so the wait never ends before its
// deadline. 0 for ns <= 0; saturates at INT_MAX.
int PollTimeoutMs(int64_t ns);
// One spin-loop hint (x86 pause).
void CpuRelax();
// CPU time of the calling thread / the whole process, in ns; 0 on failure.
int64_t ThreadCpuNs();
int64_t ProcessCpuNs();
// Page faults (minor + major) of the process so far; 0 on failure.
uint64_t ProcessPageFaults();

}  // namespace brenic::platform
