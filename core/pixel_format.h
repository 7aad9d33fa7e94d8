// PixelFormat: the layout of a raw frame in a FrameRing buffer, and ColorMatrix: how its YUV
// samples map to RGB. Plain values, any thread. The numeric values are part of the contract
// (documents and the render side switch on them).
#pragma once

#include <cstdint>
#include <string_view>

namespace brenic::engine {

enum class PixelFormat : int32_t {
  Bgra = 0,  // 4 bytes per pixel: B, G, R, A
  Nv12 = 1,  // Y plane (stride = width), then interleaved UV of height / 2 rows
  Yuy2 = 2,  // 4 bytes per 2 pixels: Y0 U Y1 V
  Uyvy = 3,  // 4 bytes per 2 pixels: U Y0 V Y1
};

// Every layout, in value order.
inline constexpr PixelFormat kPixelFormats[] = {PixelFormat::Bgra, PixelFormat::Nv12, PixelFormat::Yuy2,
                                                PixelFormat::Uyvy};

// "Bgra", "Nv12", "Yuy2", "Uyvy"; any other value reads "Bgra", the layout it is treated as.
std::string_view PixelFormatName(PixelFormat pixel);

}  // namespace brenic::engine
