// LiveAudioTarget: the sound-channel commands' target over the live engine: its mixer, its video
// inputs, PulseAudio's device list and sources, the headphone monitor (owned here) and the
// engine's executor for delayed work. The engine outlives it (the engine owns the handler that
// owns this). Threads: any.
#pragma once

#include "host/commands/audio_target.h"
#include "host/commands/headphone_monitor.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveAudioTarget final : public AudioTarget {
 public:
  explicit LiveAudioTarget(LiveEngine& engine);

  audio::Mixer& Mixer() override;
  bool IsVideoInput(const std::string& name) override;
  std::vector<audio::AudioDeviceInfo> SoundDevices() override;
  std::shared_ptr<audio::IAudioSource> NewDeviceSource(const std::string& name, const std::optional<std::string>& id,
                                                       bool loopback) override;
  bool EnsureMonitor(const std::optional<std::string>& device, bool only_if_missing) override;
  void SetMonitorVolume(double volume) override;
  boost::json::object MonitorJson() override;
  void StopMonitor() noexcept override;
  bool PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override;
  void Raise(const std::vector<std::string>& keys) override;

 private:
  LiveEngine& engine_;
  HeadphoneMonitor monitor_;
};

}  // namespace brenic::engine::host
