// The four picture formats the camera offers, in order: 1920x1080, 1280x720, 960x540 and 640x360,
// each NV12 at 30/1, BT.709 limited range. The first is current at creation.
#pragma once

#include <array>

#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

inline constexpr uint32_t kFourCcNv12 = 0x3231564E;  // 'N','V','1','2'

constexpr VcamMediaType CameraType(uint32_t width, uint32_t height) {
  return VcamMediaType{width, height, 30, 1, kFourCcNv12, width, width * height * 3 / 2, 2, 1, 5, 2};
}

inline constexpr std::array<VcamMediaType, 4> kCameraTypes = {
    CameraType(1920, 1080), CameraType(1280, 720), CameraType(960, 540), CameraType(640, 360)};

}  // namespace brenic::vcam::module
