/*
 * Reads the monotonic clock in nanoseconds and converts milliseconds to ticks by scaling by 1e6.
 */
#include "core/mono_clock.h"

#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"

namespace brenic::engine {

int64_t MonoClock::Now() { return platform::MonoNowNs(); }

int64_t MonoClock::FromMs(double ms) { return platform::ToInt64(ms * 1e6); }

}  // namespace brenic::engine
