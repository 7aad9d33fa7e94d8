// VcamRequest: the picture size and rate the camera asks the engine for, as the engine reads them
// from the header: sizes rounded down to even and used only within 2x2..1920x1080 (otherwise the
// engine stops writing), a rate of 1..120 fps, else 30. Header-only; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "output/vcam/vcam_header.h"

namespace brenic::vcam {

struct VcamRequest {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Fps = static_cast<int32_t>(kCameraFps);

  // Null when the size is outside the range: the writer stops.
  static std::optional<VcamRequest> From(uint32_t width, uint32_t height, uint32_t fps) {
    width &= ~1u;
    height &= ~1u;
    if (width < 2 || height < 2 || width > static_cast<uint32_t>(kMaxWidth) ||
        height > static_cast<uint32_t>(kMaxHeight)) {
      return std::nullopt;
    }
    VcamRequest request;
    request.Width = static_cast<int32_t>(width);
    request.Height = static_cast<int32_t>(height);
    request.Fps = fps >= 1 && fps <= 120 ? static_cast<int32_t>(fps) : static_cast<int32_t>(kCameraFps);
    return request;
  }

  static std::optional<VcamRequest> Read(VcamHeader& header) {
    return From(Shared(header.RequestedWidth).load(std::memory_order_acquire),
                Shared(header.RequestedHeight).load(std::memory_order_acquire),
                Shared(header.RequestedFps).load(std::memory_order_acquire));
  }

  friend bool operator==(const VcamRequest&, const VcamRequest&) = default;
};

}  // namespace brenic::vcam
