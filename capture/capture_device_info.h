// CaptureDeviceInfo: one camera as the camera list reports it. Index and Link are what
// MfWebcamSource takes to open the same camera. Value type with value equality; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenic::engine::capture {

struct CaptureDeviceInfo {
  int32_t Index = 0;                 // position among the listed cameras, from 0
  std::string Name;                  // the driver's card name, "camera" when it gives none
  std::string Id;                    // "USB 046D:085E" from the link, "" when it carries no ids
  std::vector<std::string> Modes;    // "NV12 1920x1080@30", first-seen order; empty unless asked for
  std::optional<std::string> Error;  // why the camera could not be opened or its modes not all read
  std::string Link;                  // stable across replugging; compared ignoring case

  bool operator==(const CaptureDeviceInfo&) const = default;
};

}  // namespace brenic::engine::capture
