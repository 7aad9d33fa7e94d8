// SourceState: the life state of a video source, written by its producer (and by Stop on a
// command thread) through VideoSourceBase::SetState; read by the render side and documents.
#pragma once

#include <cstdint>

namespace brenic::engine {

enum class SourceState : int32_t {
  Stopped = 0,
  Starting = 1,
  Connected = 2,     // frames flow
  Disconnected = 3,  // lost, retrying on the source's own schedule
  Error = 4,         // gave up or failed to open
};

}  // namespace brenic::engine
