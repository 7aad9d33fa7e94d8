/*
 * Answers the query commands by forwarding each question either to the live engine (state, scenes,
 * inputs, mixer, media, outputs) or to the device listing calls of the capture, audio and
 * screen-capture code. Device lists do not pass through the engine. MakeQueryCommands wraps one
 * shared target in a QueryCommands handler, so every query reaches the engine through the single
 * reference held in engine_.
 */
#include "host/commands/live_query_target.h"

#include <memory>

#include "audio/audio_devices.h"
#include "audio/audio_engine.h"
#include "capture/capture_devices.h"
#include "capture/screen/screen_capture_source.h"
#include "capture/slot_source.h"
#include "host/audio_documents.h"
#include "host/commands/query_commands.h"
#include "host/live_engine.h"
#include "host/scene_documents.h"
#include "output/manager/output_manager.h"

namespace brenic::engine::host {

boost::json::object LiveQueryTarget::State() { return engine_.State(); }
boost::json::object LiveQueryTarget::Caps() { return engine_.Caps(); }
boost::json::object LiveQueryTarget::Health() { return engine_.Health(); }
boost::json::object LiveQueryTarget::Meters() { return engine_.Meters(); }

boost::json::array LiveQueryTarget::ScenesJson() {
  // The switcher's scene list pointer is dereferenced, so it must not be null here. The engine's
  // input names go to the document builder alongside the list.
  return host::ScenesJson(*engine_.Switcher().Scenes(), engine_.InputNames());
}

std::string LiveQueryTarget::ProgramName() { return engine_.Switcher().ProgramName(); }
std::string LiveQueryTarget::PreviewName() { return engine_.Switcher().PreviewName(); }
boost::json::array LiveQueryTarget::InputsJson() { return engine_.InputsJson(); }
boost::json::array LiveQueryTarget::AudioJson() { return host::AudioJson(engine_.Audio().GetMixer()); }
boost::json::array LiveQueryTarget::MediaJson() { return engine_.MediaListJson(); }
boost::json::object LiveQueryTarget::OutputsStatus() { return engine_.Outputs().Status(); }

std::vector<capture::CaptureDeviceInfo> LiveQueryTarget::Cameras(bool with_modes) {
  return capture::CaptureDevices::List(with_modes);
}

// Keeps only video sources that are camera slots and report a device id. For example, sources
// [bars, slot "Cam 1" with a device, slot "Cam 2" without one] yield one entry, {"Cam 1", device}.
std::vector<QueryTarget::SlotDevice> LiveQueryTarget::CameraSlots() {
  std::vector<SlotDevice> slots;
  for (const auto& source : engine_.Setup().VideoSources) {
    const auto* slot = dynamic_cast<const capture::SlotSource*>(source.get());
    if (!slot) continue;
    // `auto` holds a copy of DeviceId's result, so moving the device out of it leaves the slot
    // itself unchanged.
    if (auto device = slot->DeviceId()) slots.push_back({slot->Name(), std::move(*device)});
  }
  return slots;
}

std::vector<audio::AudioDeviceInfo> LiveQueryTarget::SoundDevices() { return audio::AudioDevices::List(); }

bool LiveQueryTarget::ScreenCaptureSupported() { return capture::screen::ScreenCaptureSource::Supported(); }

std::vector<capture::screen::CaptureTarget> LiveQueryTarget::CaptureTargets() {
  return capture::screen::ScreenCaptureSource::Targets();
}

std::unique_ptr<CommandHandler> MakeQueryCommands(LiveEngine& engine) {
  return std::make_unique<QueryCommands>(std::make_shared<LiveQueryTarget>(engine));
}

}  // namespace brenic::engine::host
