// AudioDeviceInfo: one sound device as the device list reports it. A value record; any thread.
#pragma once

#include <string>

namespace brenic::engine::audio {

struct AudioDeviceInfo {
  std::string Id;          // PulseAudio's device name: what WasapiSource and WasapiRender open
  std::string Name;        // the description shown to people ("" when the device has none)
  bool IsRender = false;   // an output device
  bool IsDefault = false;  // the server's default of its direction

  bool operator==(const AudioDeviceInfo&) const = default;
};

}  // namespace brenic::engine::audio
