// MF: the helpers the camera source and the camera list share: names and ranks of pixel codes,
// and the flat list of a camera's modes read from an open descriptor. Static and stateless; any
// thread (a descriptor is used by one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/device_mode.h"
#include "capture/v4l2_io.h"

struct v4l2_fract;

namespace brenic::engine::capture {

class MF {
 public:
  // A size and rate to offer as well when a camera lists a stepped or continuous range that holds
  // them (a range is otherwise listed as its smallest and largest values).
  struct Wish {
    int32_t Width = 0;
    int32_t Height = 0;
    double Rate = 0;
  };

  // "NV12", "YUY2" (YUYV), "UYVY", "MJPG" (MJPG and JPEG), "H264", "HEVC", "RGB32" (XR24, BGR4),
  // else the code as "%08x-0000-0010-8000-00aa00389b71".
  static std::string SubtypeName(uint32_t fourcc);
  // NV12 0, YUYV 1, MJPG and JPEG 2, anything else 3.
  static int Rank(uint32_t fourcc);
  // True for the JPEG-compressed codes (MJPG, JPEG).
  static bool IsJpeg(uint32_t fourcc);
  // The frames per second of a frame interval: denominator / numerator, 0 for a zero numerator.
  static double Rate(const v4l2_fract& interval);

  // Appends the camera's modes to `modes`: every capture pixel code (VIDIOC_ENUM_FMT), each of its
  // sizes (VIDIOC_ENUM_FRAMESIZES) and rates (VIDIOC_ENUM_FRAMEINTERVALS, rate = denominator /
  // numerator, 0 for a zero numerator; a size without listed intervals gets rate 0). EINVAL ends
  // each list. Any other failure throws V4l2Error with the call's name, leaving the modes found
  // so far in `modes`.
  static void NativeTypes(V4l2Io& io, int fd, std::vector<DeviceMode>& modes,
                          const std::optional<Wish>& wish = std::nullopt);
};

}  // namespace brenic::engine::capture
