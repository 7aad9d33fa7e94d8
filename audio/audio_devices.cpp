/*
 * Lists the sound server's capture and output devices and looks up one device's description, each
 * call through its own PulseAudio connection that closes when the function returns. List reads the
 * server's default names first so that each entry can be flagged as the default of its direction,
 * and turns any PulseError into std::runtime_error. NameOf tries the device as a source, then as a
 * sink, and returns a fixed fallback name on any server error.
 */
#include "audio/audio_devices.h"

#include <pulse/error.h>

#include <stdexcept>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_error.h"

namespace brenic::engine::audio {

namespace {
constexpr const char* kThreadName = "pa-devices";
constexpr const char* kUnnamed = "audio device";
}  // namespace

std::vector<AudioDeviceInfo> AudioDevices::List(const std::string& server) {
  try {
    platform::PulseConnection connection(server, kThreadName, false, nullptr);
    const platform::PulseServerInfo defaults = connection.ServerInfo();
    std::vector<AudioDeviceInfo> list;
    for (const platform::PulseDeviceInfo& d : connection.Sources()) {
      // A monitor is an output seen as an input: listing it would show every output twice.
      if (d.IsMonitor || d.PortUnavailable) continue;
      list.push_back({d.Name, d.Description, false, d.Name == defaults.DefaultSourceName});
    }
    for (const platform::PulseDeviceInfo& d : connection.Sinks()) {
      if (d.PortUnavailable) continue;
      list.push_back({d.Name, d.Description, true, d.Name == defaults.DefaultSinkName});
    }
    return list;
  } catch (const platform::PulseError& e) {
    throw std::runtime_error(std::string("audio device list failed (") + e.what() + ")");
  }
}

std::string AudioDevices::NameOf(const std::string& device, const std::string& server) {
  try {
    platform::PulseConnection connection(server, kThreadName, false, nullptr);
    try {
      return connection.Source(device).Description;
    } catch (const platform::PulseError& e) {
      // Only a missing source sends the lookup on to the sinks; any other error leaves through the
      // outer handler and yields kUnnamed.
      if (e.Code() != PA_ERR_NOENTITY) throw;
    }
    return connection.Sink(device).Description;
  } catch (const platform::PulseError&) {
    return kUnnamed;
  }
}

}  // namespace brenic::engine::audio
