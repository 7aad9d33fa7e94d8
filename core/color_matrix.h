// ColorMatrix: the YCbCr matrix of a frame's samples. Plain value, any thread.
#pragma once

#include <cstdint>

namespace brenic::engine {

enum class ColorMatrix : int32_t {
  Bt709 = 0,
  Bt601 = 1,
};

}  // namespace brenic::engine
