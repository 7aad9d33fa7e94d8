// AudioCommands: the sound-channel commands (audioAdd, audioRemove, audioSet, duck, voiceClean,
// audioMonitor, monitorDevice) over an AudioTarget, and the "monitor" section of the state.
// Owns the sound-device sources the commands added (the engine's runtime sound list): a removed
// one is stopped and disposed 200 ms after it left the mixer (the mixer may still be reading it),
// on the target's delayed task; Stop takes down the monitor output and stops every source still
// held, also those whose delayed stop never ran.
// Threads: Handle and Section from any thread, several at once; adding and removing channels is
// serialised here, so two adds of one name cannot both pass the name check. Stop on the
// program's thread once no changing command runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_source.h"
#include "host/commands/audio_target.h"
#include "host/commands/command_handler.h"

namespace brenic::engine::host {

class LiveEngine;

class AudioCommands final : public CommandHandler {
 public:
  static constexpr std::chrono::milliseconds kDisposeDelay{200};

  explicit AudioCommands(std::shared_ptr<AudioTarget> target);
  ~AudioCommands() override;

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;
  void Stop() noexcept override;
  std::optional<boost::json::value> Section(std::string_view key) override;

  // The sources audioAdd added and audioRemove has not removed yet, in order.
  std::vector<std::shared_ptr<audio::IAudioSource>> RuntimeAudio() const;

 private:
  struct Removed;

  control::ApiResult Add(const boost::json::value* data);
  control::ApiResult Remove(const boost::json::value* data);
  control::ApiResult Set(const boost::json::value* data);
  control::ApiResult Duck(const boost::json::value* data);
  control::ApiResult VoiceClean(const boost::json::value* data);
  control::ApiResult Monitor(const boost::json::value* data);
  control::ApiResult MonitorDevice(const boost::json::value* data);
  control::ApiResult ChannelResult(const audio::MixerChannel& channel, const std::vector<std::string>& keys);

  const std::shared_ptr<AudioTarget> target_;
  mutable std::mutex runtime_mu_;                              // serialises audioAdd and audioRemove; guards runtime_
  std::vector<std::shared_ptr<audio::IAudioSource>> runtime_;  // guarded by runtime_mu_
  // Co-owned by the delayed stop tasks, so a task that runs late finds live memory.
  const std::shared_ptr<Removed> removed_;
};

std::unique_ptr<CommandHandler> MakeAudioCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
