// WasapiSource: the audio input for a sound device: a microphone or line input ("wasapi"), or
// in loopback mode whatever an output device plays ("loopback", PC sound), read from PulseAudio.
// Its thread "wasapi-" + name opens the device in its own format (float samples at the device's
// rate and channel map; the mixer's resampler converts the rate), polls it every 5 ms with a
// plain sleep and moves every packet into the ring as float stereo (see CapturePump). A device
// that fails, vanishes or whose server is missing puts the source in Error with a plain text and
// is opened again every 2 s; the thread never ends on a device failure. Streams never follow a
// default device: a removed device ends its stream (" (device unplugged)").
// Texts: "audio device not found (<server text>)", "Initialize failed: <text>",
// "GetNextPacketSize failed: <text>", "GetBuffer failed: <text>", with " (device unplugged)",
// " (access denied)" or " (device in use by another app)" where they apply.
// Threads: Start, Stop and Dispose from owner threads (serialised); the getters from any thread.
// The thread co-owns the ring and the shared state, so a thread Stop could not join in time
// still writes into live memory; LoopThread never starts a second one beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_source.h"
#include "audio/loop_thread.h"

namespace brenic::engine::audio {

class WasapiSource final : public IAudioSource {
 public:
  static constexpr int32_t kRingFrames = 96000;
  static constexpr int64_t kRetryMs = 2000;
  static constexpr double kPollMs = 5;
  static constexpr double kFragmentMs = 10;

  // device_id: a PulseAudio source name (capture) or sink name (loopback); none = the server's
  // default at each open. server: "" = libpulse's default (PULSE_SERVER), tests pass their own.
  WasapiSource(std::string name, std::optional<std::string> device_id, bool loopback, std::string server = "");
  ~WasapiSource() override;

  const std::string& Name() const override { return name_; }
  std::string_view Kind() const override { return loopback_ ? "loopback" : "wasapi"; }
  int32_t SampleRate() const override;
  AudioRing& Ring() override;
  AudioSourceState State() const override;
  std::shared_ptr<const std::string> LastError() const override;
  void Start() override;
  void Stop() noexcept override;
  void Dispose() noexcept override { Stop(); }

  const std::optional<std::string>& DeviceId() const { return device_id_; }
  bool Loopback() const { return loopback_; }
  // The opened device's description ("" until the first open).
  std::string DeviceName() const;

 private:
  struct Shared;
  static void Loop(Shared& shared, const std::atomic<bool>& stop);
  static void RunOpen(Shared& shared, const std::atomic<bool>& stop);

  const std::string name_;
  const std::optional<std::string> device_id_;
  const bool loopback_;
  const std::shared_ptr<Shared> shared_;  // co-owned by the running thread
  std::mutex lifecycle_mu_;               // keeps State in step with Start and Stop
  LoopThread thread_;
};

}  // namespace brenic::engine::audio
