// AudioTarget: what the sound-channel commands need of the engine beyond its mixer: the video
// input names (a channel must not take one), the sound device list, new device sources, the
// headphone monitor output, a delayed task off the command thread and the state notification.
// The live engine's implementation is LiveAudioTarget; tests use a recording fake.
// Threads: every member may be called from any command thread, several at once.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_device_info.h"
#include "audio/audio_source.h"
#include "audio/mixer.h"

namespace brenic::engine::host {

class AudioTarget {
 public:
  virtual ~AudioTarget() = default;

  virtual audio::Mixer& Mixer() = 0;
  // True when a video input's source is called name (ordinal).
  virtual bool IsVideoInput(const std::string& name) = 0;
  // The machine's sound devices; throws (std::runtime_error) when they cannot be listed.
  virtual std::vector<audio::AudioDeviceInfo> SoundDevices() = 0;
  // A sound-device source, not started: capture of device id, or with loopback what that output
  // device plays (none = the default one).
  virtual std::shared_ptr<audio::IAudioSource> NewDeviceSource(const std::string& name,
                                                               const std::optional<std::string>& id, bool loopback) = 0;
  // Makes sure the headphone output exists: a new one for device (none = the default output)
  // when only_if_missing is false or there is none; true when it made one.
  virtual bool EnsureMonitor(const std::optional<std::string>& device, bool only_if_missing) = 0;
  // Sets the headphone output's volume (0..1) when one exists.
  virtual void SetMonitorVolume(double volume) = 0;
  // The monitor document: {"on","device","deviceName","running","error","volume"}.
  virtual boost::json::object MonitorJson() = 0;
  // Takes the monitor sink off the mixer and disposes the headphone output. Must not throw.
  virtual void StopMonitor() noexcept = 0;
  // Runs task once delay has passed, off the command thread; false when it will never run.
  virtual bool PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual void Raise(const std::vector<std::string>& keys) = 0;
};

}  // namespace brenic::engine::host
