/*
 * Reads the monotonic clock, CPU-time clocks and page-fault counts, and sleeps or converts time in
 * nanoseconds. Every clock goes through ReadClock, which maps failure to 0. SleepForNs turns a
 * relative time into a saturated absolute deadline for SleepUntilNs. PollTimeoutMs turns time left
 * into a rounded-up poll() timeout.
 */
#include "platform/base/mono_time.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace brenic::platform {

namespace {

int64_t ReadClock(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Callers pass only non-negative ns, so tv_nsec stays within 0..999,999,999.
timespec ToTimespec(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return ts;
}

}  // namespace

int64_t MonoNowNs() { return ReadClock(CLOCK_MONOTONIC); }

int SleepUntilNs(int64_t deadline_ns) {
  // A negative deadline returns 0 without sleeping.
  if (deadline_ns < 0) return 0;
  const timespec ts = ToTimespec(deadline_ns);
  int rc;
  do {
    // With TIMER_ABSTIME, retrying after EINTR with the same ts cannot lengthen the sleep.
    // clock_nanosleep returns the error number itself.
    rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  } while (rc == EINTR);
  return rc;
}

int SleepForNs(int64_t ns) {
  if (ns <= 0) return 0;
  const int64_t now = MonoNowNs();
  const int64_t deadline = ns > INT64_MAX - now ? INT64_MAX : now + ns;  // saturate, never wrap
  return SleepUntilNs(deadline);
}

int PollTimeoutMs(int64_t ns) {
  if (ns <= 0) return 0;
  // Adds one whole millisecond for any remainder. Example: 1,000,001 ns is 1 ms plus a remainder,
  // so the result is 2.
  const int64_t ms = ns / kNsPerMs + (ns % kNsPerMs != 0);
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  // On other architectures this is a no-op.
  _mm_pause();
#endif
}

int64_t ThreadCpuNs() { return ReadClock(CLOCK_THREAD_CPUTIME_ID); }
int64_t ProcessCpuNs() { return ReadClock(CLOCK_PROCESS_CPUTIME_ID); }

uint64_t ProcessPageFaults() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}

}  // namespace brenic::platform
