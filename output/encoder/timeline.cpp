/*
 * Converts a 100-ns presentation time to a frame index at num/den frames per second.
 */
#include "output/encoder/timeline.h"

#include "platform/base/numbers.h"

namespace brenic::engine::output {

int64_t Timeline::FrameSlot(int64_t ticks, int32_t num, int32_t den) {
  const double position = static_cast<double>(ticks) * num / den / 1e7;
  return platform::RoundHalfEvenToInt64(position);
}

}  // namespace brenic::engine::output
