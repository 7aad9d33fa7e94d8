// FakeAudioSource: an IAudioSource without a thread; the test writes its ring and sets its rate.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_source.h"

namespace brenic::engine::audio::testing {

// Implements IAudioSource with no capture thread. Start and Stop only set the atomic state,
// LastError is always null, and the test writes audio into the ring itself.
class FakeAudioSource final : public IAudioSource {
 public:
  explicit FakeAudioSource(std::string name, int32_t rate = 48000, int32_t capacity = 96000)
      : name_(std::move(name)), rate_(rate), ring_(capacity) {}
  // If set, OnDestroy shows the test when the last shared owner lets go, for example after a mixer
  // retires the source.
  ~FakeAudioSource() override {
    if (OnDestroy) OnDestroy();
  }

  const std::string& Name() const override { return name_; }
  std::string_view Kind() const override { return "synthetic-audio"; }
  int32_t SampleRate() const override { return rate_.load(); }
  AudioRing& Ring() override { return ring_; }
  AudioSourceState State() const override { return state_.load(); }
  std::shared_ptr<const std::string> LastError() const override { return nullptr; }
  void Start() override { state_.store(AudioSourceState::Running); }
  void Stop() noexcept override { state_.store(AudioSourceState::Stopped); }
  void Dispose() noexcept override { Stop(); }

  // The rate is atomic so that a test can change it while another thread reads SampleRate.
  void SetRate(int32_t rate) { rate_.store(rate); }
  // Writes frames of a constant value (left = right).
  void WriteDc(int frames, float value) {
    std::vector<float> v(static_cast<size_t>(frames) * 2, value);
    ring_.Write(v, 0);
  }

  std::function<void()> OnDestroy;  // set before sharing

 private:
  const std::string name_;
  std::atomic<int32_t> rate_;
  std::atomic<AudioSourceState> state_{AudioSourceState::Stopped};
  AudioRing ring_;
};

}  // namespace brenic::engine::audio::testing
