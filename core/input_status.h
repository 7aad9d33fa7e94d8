// InputStatus: what the render side reports for an input, derived on every tick from the
// source's state, kind, arrival age, the ring's frozen counter and its newest frame's black flag.
#pragma once

#include <cstdint>

namespace brenic::engine {

enum class InputStatus : int32_t {
  Ok = 0,
  NoSignal = 1,
  Frozen = 2,
  Black = 3,
  Error = 4,
  Stopped = 5,
};

}  // namespace brenic::engine
