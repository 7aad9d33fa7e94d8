// Corner: where the logo, the clock and a picture-in-picture box sit ("tl", "tr", "bl", "br" in
// the host's documents). Kept apart from the layout builders' PipCorner, which orders its corners
// differently: never cast one into the other. Value type.
#pragma once

#include <cstdint>

namespace brenic::engine::render {

enum class Corner : int32_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

}  // namespace brenic::engine::render
