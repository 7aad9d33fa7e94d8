/*
 * Builds the real clocks: wall time from clock_gettime(CLOCK_REALTIME) in milliseconds, and
 * monotonic time from platform::MonoNowNs.
 */
#include "render/overlay_clocks.h"

#include <ctime>

#include "platform/base/mono_time.h"

namespace brenic::engine::render {

OverlayClocks OverlayClocks::System() {
  return OverlayClocks{[] {
                         timespec ts{};
                         clock_gettime(CLOCK_REALTIME, &ts);
                         // Whole milliseconds with the sub-millisecond part cut off: 1000 s and
                         // 250000000 ns give 1000250.
                         return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
                       },
                       [] { return platform::MonoNowNs(); }};
}

}  // namespace brenic::engine::render
