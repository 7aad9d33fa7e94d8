// LiveQueryTarget: the queries' target over the live engine's documents and the machine's device
// lists (V4L2 cameras, PulseAudio devices, X11 capture targets). Holds the engine by reference:
// made by the engine, destroyed with it. Threads: any, several at once.
#pragma once

#include "host/commands/query_target.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveQueryTarget final : public QueryTarget {
 public:
  explicit LiveQueryTarget(LiveEngine& engine) : engine_(engine) {}

  boost::json::object State() override;
  boost::json::object Caps() override;
  boost::json::object Health() override;
  boost::json::object Meters() override;
  boost::json::array ScenesJson() override;
  std::string ProgramName() override;
  std::string PreviewName() override;
  boost::json::array InputsJson() override;
  boost::json::array AudioJson() override;
  boost::json::array MediaJson() override;
  boost::json::object OutputsStatus() override;
  std::vector<capture::CaptureDeviceInfo> Cameras(bool with_modes) override;
  std::vector<SlotDevice> CameraSlots() override;
  std::vector<audio::AudioDeviceInfo> SoundDevices() override;
  bool ScreenCaptureSupported() override;
  std::vector<capture::screen::CaptureTarget> CaptureTargets() override;

 private:
  LiveEngine& engine_;
};

}  // namespace brenic::engine::host
