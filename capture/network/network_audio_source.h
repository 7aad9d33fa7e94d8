// NetworkAudioSource: the sound face of a network input. The input's ffmpeg writes float stereo
// at 48 kHz into this ring as it arrives (unpaced); the mixer reads it. The face has no life of its
// own: always Running, never an error, and Start, Stop and Dispose do nothing (the video side
// runs the process). Held by std::shared_ptr (host list, mixer channel, the input's audio thread).
#pragma once

#include <memory>
#include <string>

#include "audio/audio_source.h"

namespace brenic::engine::capture::network {

class NetworkAudioSource final : public audio::IAudioSource {
 public:
  static constexpr int32_t kRingFrames = 96000;

  explicit NetworkAudioSource(std::string name) : name_(std::move(name)), ring_(kRingFrames) {}

  const std::string& Name() const override { return name_; }
  std::string_view Kind() const override { return "network-audio"; }
  int32_t SampleRate() const override { return 48000; }
  audio::AudioRing& Ring() override { return ring_; }
  audio::AudioSourceState State() const override { return audio::AudioSourceState::Running; }
  std::shared_ptr<const std::string> LastError() const override { return nullptr; }
  void Start() override {}
  void Stop() noexcept override {}
  void Dispose() noexcept override {}

 private:
  const std::string name_;
  audio::AudioRing ring_;
};

}  // namespace brenic::engine::capture::network
