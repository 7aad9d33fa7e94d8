// SyntheticAudioSource: test sound (tone, white noise, a beep once per period, or silence) made in
// blocks on a timer, with a settable clock error (ppm) and wake-up jitter, so drift correction and
// meters can be exercised without sound hardware.
//
// Threads: Start and Stop from the owner (serialised by a mutex); the thread "audio-" + name is
// the ring's only writer. The thread waits on the injected time source (tests use a virtual one)
// and never waits longer than 100 ms at a time without looking at its stop flag, so Stop joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_source.h"
#include "audio/loop_thread.h"
#include "platform/base/time_source.h"

namespace brenic::engine::audio {

enum class SyntheticSignal : int32_t { Tone = 0, WhiteNoise = 1, Beep = 2, Silence = 3 };

struct SyntheticAudioOptions {
  int32_t SampleRate = 48000;           // Hz
  SyntheticSignal Signal = SyntheticSignal::Tone;
  double FrequencyHz = 1000;            // tone and beep
  double LevelDb = -18;                 // dBFS
  double ClockPpm = 0;                  // > 0: that many ppm more frames per second than SampleRate
  double BlockMs = 10;                  // timer period
  double JitterMs = 0;                  // each wake moves by a uniform amount in +-JitterMs
  double BeepEverySeconds = 1;          // beep period
  uint32_t Seed = 7;

  bool operator==(const SyntheticAudioOptions&) const = default;
};

class SyntheticAudioSource final : public IAudioSource {
 public:
  static constexpr const char* kKind = "synthetic-audio";

  // Throws std::invalid_argument for options that cannot run: SampleRate not in 1..2^30 - 1,
  // BlockMs not in (0, 10000], JitterMs not in [0, 10000], a beep period under one frame, a
  // non-finite ClockPpm.
  // time: null means real time.
  SyntheticAudioSource(std::string name, SyntheticAudioOptions options,
                       std::shared_ptr<platform::ITimeSource> time = nullptr);
  ~SyntheticAudioSource() override;

  const std::string& Name() const override { return name_; }
  std::string_view Kind() const override { return kKind; }
  int32_t SampleRate() const override { return options_.SampleRate; }
  AudioRing& Ring() override;
  AudioSourceState State() const override;
  std::shared_ptr<const std::string> LastError() const override { return nullptr; }
  void Start() override;
  void Stop() noexcept override;
  void Dispose() noexcept override { Stop(); }

  const SyntheticAudioOptions& Options() const { return options_; }
  // True while a generator thread is alive.
  bool ThreadRunning() const;

 private:
  struct Shared;
  static void Loop(Shared& shared, const std::atomic<bool>& stop);

  const std::string name_;
  const SyntheticAudioOptions options_;
  const std::shared_ptr<Shared> shared_;  // co-owned by the running thread
  std::mutex lifecycle_mu_;               // keeps State in step with Start and Stop
  LoopThread thread_;
};

}  // namespace brenic::engine::audio
