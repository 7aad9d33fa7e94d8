// QueryTarget: what the read-only queries need from the engine: its documents, the scene names on
// the buses, the camera slots' devices and the machine's cameras, sound devices and capture
// targets. The live engine implements it (live_query_target.h); tests answer from tables.
// Threads: any, several at once. The device lists may block for the device layer's bounded time.
#pragma once

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "audio/audio_device_info.h"
#include "capture/capture_device_info.h"
#include "capture/screen/capture_target.h"

namespace brenic::engine::host {

class QueryTarget {
 public:
  // A camera slot ("Camera 1") and the device link of the camera it shows now.
  struct SlotDevice {
    std::string Slot;
    std::string Device;
  };

  virtual ~QueryTarget() = default;

  virtual boost::json::object State() = 0;
  virtual boost::json::object Caps() = 0;
  virtual boost::json::object Health() = 0;
  virtual boost::json::object Meters() = 0;
  virtual boost::json::array ScenesJson() = 0;
  virtual std::string ProgramName() = 0;
  virtual std::string PreviewName() = 0;
  virtual boost::json::array InputsJson() = 0;
  virtual boost::json::array AudioJson() = 0;
  virtual boost::json::array MediaJson() = 0;
  // Creates the output manager first when there is none; throws what its creation throws.
  virtual boost::json::object OutputsStatus() = 0;

  // Throw when the list cannot be read (the queries answer with the exception's text).
  virtual std::vector<capture::CaptureDeviceInfo> Cameras(bool with_modes) = 0;
  virtual std::vector<SlotDevice> CameraSlots() = 0;
  virtual std::vector<audio::AudioDeviceInfo> SoundDevices() = 0;
  virtual bool ScreenCaptureSupported() = 0;
  virtual std::vector<capture::screen::CaptureTarget> CaptureTargets() = 0;
};

}  // namespace brenic::engine::host
