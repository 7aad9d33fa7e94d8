// ScreenKind: what an output window shows. The numbers are part of the control protocol.
#pragma once

#include <cstdint>

namespace brenic::platform::x11 {

enum class ScreenKind : int32_t { Multiview = 0, Program = 1, Preview = 2 };

}  // namespace brenic::platform::x11
