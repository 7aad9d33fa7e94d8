// AudioDevices: the machine's sound devices, for the host's device list. Each call opens one
// short connection of its own (a few ms) and closes it; there is no change subscription: a lost
// device shows in its stream's state.
// Threads: any; calls block for at most the layer's step bound per query.
#pragma once

#include <string>
#include <vector>

#include "audio/audio_device_info.h"

namespace brenic::engine::audio {

class AudioDevices {
 public:
  // The capture devices (sources that are not monitors of an output), then the output devices;
  // devices whose active port is unplugged are left out. server: "" = libpulse's default.
  // Throws std::runtime_error "audio device list failed (<server text>)".
  static std::vector<AudioDeviceInfo> List(const std::string& server = "");
  // The description of the source or sink called device; "audio device" when there is none or
  // the server cannot be asked.
  static std::string NameOf(const std::string& device, const std::string& server = "");
};

}  // namespace brenic::engine::audio
