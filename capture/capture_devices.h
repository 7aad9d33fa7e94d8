// CaptureDevices: the cameras of the machine, read from sysfs (<root>/class/video4linux, "videoN"
// in the order of N) and asked through VIDIOC_QUERYCAP. A node is listed when it captures single-
// plane video by streaming and neither outputs nor converts (so UVC metadata, output, VBI and
// codec nodes are left out). A node that cannot be opened (no permission, an exclusive driver) is
// listed with its error when it is its device's first node (sysfs index 0), else left out.
//
// Links: built from sysfs, ASCII, stable across replugging, never containing "://":
//   "usb#vid_046d&pid_085e&mi_00#<serial or port-3-2.1>#video-index0" for USB interfaces,
//   "v4l2#<device path under /sys/devices, or virtual/videoN>#video-index0" otherwise.
//
// Stateless; any thread. Every device call goes through the V4l2Io; descriptors are opened and
// closed within the call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_device_info.h"
#include "capture/v4l2_io.h"

namespace brenic::engine::capture {

class CaptureDevices {
 public:
  // A listed camera and the device node that opens it.
  struct Node {
    CaptureDeviceInfo Info;
    std::string Path;  // "/dev/video0"
  };

  // The cameras, with their modes when asked ("NV12 1920x1080@30", duplicates dropped; a failure
  // while reading them keeps the modes so far and sets Error). No camera folder in sysfs (no
  // camera, or no V4L2 in the kernel) gives an empty list; any other failure to read sysfs throws
  // std::system_error. The real devices, or the given seam.
  static std::vector<CaptureDeviceInfo> List(bool with_modes);
  static std::vector<CaptureDeviceInfo> List(V4l2Io& io, bool with_modes);
  // The same list with the device nodes, as the camera source opens them.
  static std::vector<Node> Nodes(V4l2Io& io, bool with_modes = false);

  // "USB 1A2B:3C4D" from the first case-insensitive "vid_XXXX&pid_XXXX" (hex digits) in the link;
  // "" when there is none.
  static std::string ShortId(std::string_view link);
};

}  // namespace brenic::engine::capture
