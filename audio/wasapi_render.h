// WasapiRender: the headphone output. The mixer hands every monitor block to Feed on
// "audio-mixer"; the thread "wasapi-monitor" plays them on a PulseAudio sink in the sink's own
// rate and channel map (float samples; the server converts the sample format only). Each 5 ms
// poll (a plain sleep) fills what the server takes (MonitorPeriod), with the rate nudged by a
// DriftController so the ring stays near 40 ms whatever the device clock does; a backlog above
// 120 ms is cut. The stream asks for a 40 ms target and 5 ms requests. A device that fails or
// vanishes is closed, Running turns false with the reason in LastError, and it is opened again
// every 2 s; Feed keeps filling (and overrunning) the ring meanwhile.
// Texts: "headphone device not found (<server text>)", "Initialize failed: <text>",
// "GetCurrentPadding failed: <text>", "GetBuffer failed: <text>", "ReleaseBuffer failed: <text>".
// Threads: Feed on "audio-mixer" (writes the ring only, never blocks on the device); Start and
// Dispose from owner threads (serialised); SetVolume and the getters from any thread. The thread
// co-owns the shared state, so a late thread never touches freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/audio_ring.h"
#include "audio/loop_thread.h"

namespace brenic::engine::audio {

class WasapiRender {
 public:
  static constexpr const char* kThreadName = "wasapi-monitor";
  static constexpr int32_t kRingFrames = 48000;
  static constexpr int64_t kRetryMs = 2000;
  static constexpr double kPollMs = 5;
  static constexpr double kTargetMs = 40;
  static constexpr double kMinRequestMs = 5;

  // device_id: a sink name; none = the server's default at each open. server: "" = libpulse's
  // default (PULSE_SERVER); tests pass their own.
  explicit WasapiRender(std::optional<std::string> device_id, std::string server = "");
  ~WasapiRender();
  WasapiRender(const WasapiRender&) = delete;
  WasapiRender& operator=(const WasapiRender&) = delete;

  // "audio-mixer": one monitor block (whole 48 kHz stereo frames).
  void Feed(std::span<const float> block);
  // Starts the thread; nothing while one runs.
  void Start();
  // Stops and joins the thread (bounded); repeatable.
  void Dispose() noexcept;

  double Volume() const;
  // Clamped to 0..1; non-finite values are ignored.
  void SetVolume(double volume);
  bool Running() const;
  // The first line of the last failure; null while playing or before any.
  std::shared_ptr<const std::string> LastError() const;
  const std::optional<std::string>& DeviceId() const { return device_id_; }
  // The opened sink's description ("" until the first open).
  std::string DeviceName() const;

  // Diagnostics: the rate correction in use, the granted device buffer (frames), trims and
  // periods that ran out of frames since construction.
  double Correction() const;
  int64_t BufferFrames() const;
  int64_t Trims() const;
  int64_t ShortReads() const;
  AudioRing& Ring();

 private:
  struct Shared;
  static void Loop(Shared& shared, const std::atomic<bool>& stop);
  static void RunOpen(Shared& shared, const std::atomic<bool>& stop);

  const std::optional<std::string> device_id_;
  const std::shared_ptr<Shared> shared_;  // co-owned by the running thread
  std::mutex lifecycle_mu_;
  LoopThread thread_;
};

}  // namespace brenic::engine::audio
