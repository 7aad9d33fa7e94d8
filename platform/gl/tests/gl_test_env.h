// Test helpers: a headless share group on the software device, whatever DISPLAY holds.
#pragma once

#include <memory>

#include "platform/gl/egl_display.h"
#include "platform/gl/share_group.h"

namespace brenic::platform::gl::testing {

inline std::shared_ptr<EglDisplay> HeadlessDisplay() {
  for (const auto& device : QueryEglDevices()) {
    if (device.Software) return EglDisplay::OpenDevice(device.Device);
  }
  return EglDisplay::OpenSurfaceless();
}

}  // namespace brenic::platform::gl::testing
