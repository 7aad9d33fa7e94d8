// FrameView: the consumer's lease of one frame in a FrameRing. The bytes stay valid and unchanged
// only until the view is given back with FrameRing::Release (or its FrameLease ends); reading
// them afterwards reads a buffer the producer may be refilling or the ring may have freed.
#pragma once

#include <cstdint>

#include "core/video_format.h"

namespace brenic::engine {

struct FrameView {
  const uint8_t* Data = nullptr;  // null: an empty view
  VideoFormat Format;
  int64_t Seq = 0;
  int64_t Arrival = 0;       // counter ticks, as given to EndWrite
  int64_t SourceFrame = -1;  // the producer's own frame number, -1 when it has none
  int32_t SlotIndex = -1;
};

}  // namespace brenic::engine
