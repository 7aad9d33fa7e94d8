// Timeline: presentation time (100-ns units) to constant-rate frame index, for the shared
// encoder's frame writer. Stateless, any thread.
#pragma once

#include <cstdint>

namespace brenic::engine::output {

struct Timeline {
  // ticks x num / den / 1e7 in double, in that order, rounded half to even and saturated
  // (NaN -> 0, >= 2^63 -> INT64_MAX).
  static int64_t FrameSlot(int64_t ticks, int32_t num, int32_t den);
};

}  // namespace brenic::engine::output
