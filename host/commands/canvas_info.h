// CanvasInfo: the engine canvas as the command families see it (size and frame rate). A plain
// value; any thread.
#pragma once

#include <cstdint>

#include "core/rational.h"

namespace brenic::engine::host {

struct CanvasInfo {
  int32_t Width = 0;
  int32_t Height = 0;
  Rational Fps{30, 1};
};

}  // namespace brenic::engine::host
