// MediaAudioSource: a media player's sound as an audio input ("media-audio"). It produces
// nothing itself: the player's decode sessions write its ring (2 s at 48 kHz) and the mixer
// reads it. Always Running at 48000 Hz, with or without a file; Start, Stop and Dispose do
// nothing. Held by std::shared_ptr (the player, the host's list, the mixer channel).
// Threads: the ring's own lock serialises the session's "media-audio" thread and the mixer.
#pragma once

#include <string>

#include "audio/audio_source.h"

namespace brenic::engine::media {

class MediaAudioSource final : public audio::IAudioSource {
 public:
  static constexpr int32_t kRingFrames = 96000;
  static constexpr int32_t kSampleRate = 48000;

  explicit MediaAudioSource(std::string name) : name_(std::move(name)), ring_(kRingFrames) {}

  const std::string& Name() const override { return name_; }
  std::string_view Kind() const override { return "media-audio"; }
  int32_t SampleRate() const override { return kSampleRate; }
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

}  // namespace brenic::engine::media
