#include "host/shutdown_wait.h"

#include <algorithm>

#include "platform/base/mono_time.h"
#include "platform/base/signals.h"

namespace brenic::engine::host {

ShutdownCause ShutdownWait::Run(int32_t seconds, int64_t start_ns, const std::function<void()>& on_period,
                                std::chrono::milliseconds period) {
  // 2^31 s is below 2^63 ns: no clamp needed.
  const int64_t deadline_ns = seconds > 0 ? start_ns + int64_t{seconds} * 1'000'000'000 : INT64_MAX;
  const int64_t period_ns = period.count() * 1'000'000;
  for (;;) {
    const int64_t now = platform::MonoNowNs();
    if (now >= deadline_ns) return ShutdownCause::RunTimeOver;
    const int64_t wait_ns = std::min(period_ns, deadline_ns - now);
    // Rounded up so the wait never ends before the deadline.
    const auto wait = std::chrono::milliseconds((wait_ns + 999'999) / 1'000'000);
    if (platform::WaitShutdownSignal(wait) != 0) return ShutdownCause::Signal;
    if (wait_ns == period_ns && on_period) on_period();
  }
}

}  // namespace brenic::engine::host
