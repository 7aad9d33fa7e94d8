// PulseDeviceInfo: what the layer reads about one source or sink (copied out of libpulse's
// callback, so it outlives the query). PulseServerInfo: the server's default device names.
// Plain values; any thread.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/def.h>
#include <pulse/sample.h>

#include <cstdint>
#include <string>

namespace brenic::platform {

struct PulseDeviceInfo {
  std::string Name;                  // PulseAudio's name: the engine's device id
  std::string Description;           // "" when the device has none
  uint32_t Index = PA_INVALID_INDEX;
  pa_sample_spec SampleSpec{};       // the device's own format, rate and channel count
  pa_channel_map ChannelMap{};       // the device's own channel positions
  bool IsMonitor = false;            // sources only: the monitor of a sink
  std::string MonitorSourceName;     // sinks only: the source that records what it plays
  bool PortUnavailable = false;      // the active port is known to be unplugged
};

struct PulseServerInfo {
  std::string DefaultSinkName;    // "" when the server has none
  std::string DefaultSourceName;  // "" when the server has none
};

}  // namespace brenic::platform
