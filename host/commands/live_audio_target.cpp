/*
 * Adapts the audio commands to the live engine. Most calls forward to the engine's audio engine,
 * input list, executor or event raiser. The monitor calls go to a HeadphoneMonitor that this
 * object owns. MakeAudioCommands puts a new target behind a shared pointer and wraps it in
 * AudioCommands.
 */
#include "host/commands/live_audio_target.h"

#include <algorithm>

#include "audio/audio_devices.h"
#include "audio/audio_engine.h"
#include "audio/wasapi_source.h"
#include "host/commands/audio_commands.h"
#include "host/live_engine.h"

namespace brenic::engine::host {

// The monitor is built over the mixer pointer from the engine's audio engine, so its sink is set
// on that mixer.
LiveAudioTarget::LiveAudioTarget(LiveEngine& engine) : engine_(engine), monitor_(engine.Audio().MixerPtr()) {}

audio::Mixer& LiveAudioTarget::Mixer() { return engine_.Audio().GetMixer(); }

// Searches a fresh copy of the engine's input names. The match is exact, so true only for a name
// already used by a video input.
bool LiveAudioTarget::IsVideoInput(const std::string& name) {
  const auto names = engine_.InputNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<audio::AudioDeviceInfo> LiveAudioTarget::SoundDevices() { return audio::AudioDevices::List(); }

std::shared_ptr<audio::IAudioSource> LiveAudioTarget::NewDeviceSource(const std::string& name,
                                                                      const std::optional<std::string>& id,
                                                                      bool loopback) {
  // Each call makes a new, separate source; a loopback source is requested by the flag, not by the
  // id.
  return std::make_shared<audio::WasapiSource>(name, id, loopback);
}

bool LiveAudioTarget::EnsureMonitor(const std::optional<std::string>& device, bool only_if_missing) {
  return monitor_.Ensure(device, only_if_missing);
}

void LiveAudioTarget::SetMonitorVolume(double volume) { monitor_.SetVolume(volume); }

boost::json::object LiveAudioTarget::MonitorJson() { return monitor_.Json(); }

void LiveAudioTarget::StopMonitor() noexcept { monitor_.Stop(); }

// Returns whatever the executor reports for accepting the delayed task.
bool LiveAudioTarget::PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) {
  return engine_.Executor().PostDelayed(delay, std::move(task));
}

void LiveAudioTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

}  // namespace brenic::engine::host

namespace brenic::engine::host {

std::unique_ptr<CommandHandler> MakeAudioCommands(LiveEngine& engine) {
  return std::make_unique<AudioCommands>(std::make_shared<LiveAudioTarget>(engine));
}

}  // namespace brenic::engine::host
