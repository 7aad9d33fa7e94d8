// OverlayClocks: the two clocks the overlay clock reads: wall time in Unix milliseconds (the
// "clock" and "countdown" modes) and monotonic nanoseconds ("elapsed"). Real by default; tests
// put their own in before the first frame. Both functions are called on the render thread and,
// for "elapsed" starts, on command threads.
#pragma once

#include <cstdint>
#include <functional>

namespace brenic::engine::render {

struct OverlayClocks {
  std::function<int64_t()> RealtimeMs;
  std::function<int64_t()> MonoNs;
  static OverlayClocks System();
};

}  // namespace brenic::engine::render
