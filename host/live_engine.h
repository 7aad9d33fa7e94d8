// LiveEngine: the one object that owns and wires every running part of the engine for the life of
// the process, and the engine-control interface the control server drives.
// - Construction builds the GPU device, compositor, default scenes, switcher, video engine and
//   audio engine from an EngineSetup (which it keeps); "at least one video input" when there is
//   no video source. Start starts the sound sources, the audio engine, the video engine (its
//   sources and frame clock), the once-a-second health timer and, when ffmpeg is found, the
//   encoder probe in the background (a first recording never waits for it); Stop cancels the
//   probe first, killing its test encode.
// - Stop and Dispose never throw: each step runs in its own guard, a failing step is reported in
//   one standard-error line and the next step runs, so a throwing part never keeps the later
//   parts (the outputs above all) from being taken down. Stop first closes the command gate and
//   waits for the commands in flight, then drains the executor; it may run more than once, and
//   Dispose runs it again.
// - Documents (State, Caps, Health, Meters, the sections) are built on the caller's thread from
//   values each subsystem publishes for any thread; no engine-wide lock.
// - Notifications are raised on the thread that caused them; handlers must be thread-safe.
// Threads: construction, Start, Stop and Dispose on the program's thread (the thread that holds
// the device's main context at construction); everything else from any thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "control/engine_control.h"
#include "core/cpu_sampler.h"
#include "core/switcher.h"
#include "host/command_gate.h"
#include "host/commands/command_handler.h"
#include "host/commands/command_table.h"
#include "host/commands/output_claims.h"
#include "host/engine_executor.h"
#include "host/engine_feed.h"
#include "host/engine_setup.h"
#include "host/key_images.h"
#include "host/notification.h"
#include "host/playlist_table.h"
#include "host/program_events.h"
#include "output/encoder/audio_encoder_settings.h"
#include "output/encoder/output_options.h"
#include "output/encoder/recorder_settings.h"
#include "output/encoder/video_encoder_settings.h"
#include "platform/base/thread.h"

namespace brenic::engine::render {
class Compositor;
class GpuDevice;
class VideoEngine;
}  // namespace brenic::engine::render
namespace brenic::engine::audio {
class AudioEngine;
}  // namespace brenic::engine::audio
namespace brenic::engine::output::ffmpeg {
class EncoderProbe;
class OutputManager;
}  // namespace brenic::engine::output::ffmpeg

namespace brenic::engine::host {

class LiveEngine final : public control::IEngineControl {
 public:
  // Throws std::invalid_argument("at least one video input") when the setup has no video source;
  // what the GPU device or compositor throw escapes, with everything made so far released.
  explicit LiveEngine(std::unique_ptr<EngineSetup> setup);
  ~LiveEngine() override;

  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  void Start();
  void Stop() noexcept;
  void Dispose() noexcept;

  render::GpuDevice& Device() const { return *device_; }
  render::Compositor& Compositor() const { return *compositor_; }
  engine::Switcher& Switcher() const { return *switcher_; }
  render::VideoEngine& Video() const { return *video_; }
  audio::AudioEngine& Audio() const { return *audio_; }
  const EngineSetup& Setup() const { return *setup_; }
  EngineExecutor& Executor() { return *executor_; }
  CommandGate& Gate() { return gate_; }
  double StingerCutMs() const { return stinger_cut_ms_.load(); }
  // The file of each input's key background picture (the compositor holds the pixels).
  KeyImages& KeyPictures() { return key_images_; }
  // The players' playlists; each one's changes raise "media". Its playlists stop at Stop.
  PlaylistTable& Playlists() { return *playlists_; }
  void SetStingerCutMs(double ms) { stinger_cut_ms_.store(ms); }
  // Set by a stinger take; the program change that ends the take clears it and stops the player.
  bool StingerArmed() const { return stinger_armed_.load(); }
  void SetStingerArmed(bool armed) { stinger_armed_.store(armed); }

  // The output manager, created at Start when ffmpeg is found (else on first use) with the canvas
  // size and rate and the current settings; its taps are installed on the video and audio engines before it is published.
  // Throws what the manager's construction throws (nothing is kept: the next call retries) and
  // "engine stopped" once Stop began.
  output::ffmpeg::OutputManager& Outputs();
  // Null until Outputs created it.
  output::ffmpeg::OutputManager* OutputsIfAny() const { return outputs_ptr_.load(); }
  // The engine's settings records (copies; any thread).
  output::VideoEncoderSettings VideoSettings() const;
  void SetVideoSettings(const output::VideoEncoderSettings& settings);
  output::AudioEncoderSettings AudioSettings() const;
  // The three records replaced together (readers never see a mix of old and new).
  void SetEncoderSettings(const output::VideoEncoderSettings& video, const output::AudioEncoderSettings& audio,
                          const output::RecorderSettings& recorder);
  output::RecorderSettings Recorder() const;
  void SetRecorder(const output::RecorderSettings& settings);
  // The preview feed, created on first use (see EngineFeed).
  EngineFeed& Feed() { return *feed_; }
  const EngineFeed& Feed() const { return *feed_; }
  // The "rec" section: {"state": "idle"} without a manager or an output "rec".
  boost::json::object RecStatusJson() const;

  Notification<const std::vector<std::string>&> StateChanged;
  // The new program scene after each program change, raised on "program-events" once the
  // players were put on or off air.
  Notification<const std::string&> ProgramChanged;
  // Raises StateChanged with keys when anyone listens.
  void Raise(const std::vector<std::string>& keys) const;
  // An engine event ("thumbs", "snapshot", "previewFeed") to every subscriber.
  void RaiseEvent(std::string_view type, const boost::json::object& data) const;
  // A preview-feed packet to every subscriber.
  void RaiseFeedFrame(int stream, control::FeedPacket packet, bool key) const;

  // Installs the handler of one command family; construction only (see InstallCommandHandlers).
  void SetHandler(CommandFamily family, std::unique_ptr<CommandHandler> handler);
  CommandHandler* Handler(CommandFamily family) const { return handlers_[static_cast<size_t>(family)].get(); }
  // What the command families share. The output claims order the commands that change outputs
  // (recStart, recStop, outputAdd/Start/Stop/Remove, encoderSet, the replay buffer's wiring) per
  // output without a lock held while they wait; the scenes lock serialises copy-check-replace of
  // the scene list. Never taken by the documents, the render clock or the mixer.
  OutputClaims& OutputCommandClaims() { return output_claims_; }
  std::mutex& ScenesMutex() { return scenes_mu_; }
  // True once Stop has begun.
  bool Stopping() const { return stopping_.load(); }

  // IEngineControl
  control::Subscription SubscribeStateChanged(control::StateChangedHandler handler) override;
  boost::json::object Caps() override;
  boost::json::object State() override;
  boost::json::object Meters() override;
  control::Subscription SubscribeFeedFrame(control::FeedFrameHandler handler) override;
  control::Subscription SubscribeEventRaised(control::EventRaisedHandler handler) override;
  boost::json::object FeedConfig() override;
  std::optional<boost::json::object> FeedStatus() override;
  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;

  boost::json::object Health();
  boost::json::array InputsJson();
  // The ordinary players, each with its playlist when it has one.
  boost::json::array MediaListJson() const;
  // The keys the health timer announces: "health", then "media" when a player plays, "replay"
  // when the replay player plays.
  std::vector<std::string> HealthKeys() const;
  std::vector<std::string> InputNames() const;

 private:
  // The family's section under key, else fallback.
  boost::json::value SectionOr(std::string_view key, boost::json::value fallback) const;
  void OnProgramChanged(const std::string& program, const std::string& preview);
  void HealthTick();
  void ScheduleHealth();
  void StartEncoderProbe();

  std::unique_ptr<EngineSetup> setup_;
  std::unique_ptr<audio::AudioEngine> audio_;
  CpuSampler cpu_;
  std::unique_ptr<render::GpuDevice> device_;
  std::unique_ptr<render::Compositor> compositor_;
  std::unique_ptr<engine::Switcher> switcher_;
  std::shared_ptr<render::VideoEngine> video_;
  std::unique_ptr<ProgramEvents> program_events_;
  std::unique_ptr<EngineExecutor> executor_;
  CommandGate gate_;
  std::array<std::unique_ptr<CommandHandler>, kCommandFamilyCount> handlers_;
  KeyImages key_images_;
  std::unique_ptr<PlaylistTable> playlists_;
  OutputClaims output_claims_;
  std::mutex scenes_mu_;
  Notification<int, control::FeedPacket, bool> feed_frame_;
  Notification<std::string_view, const boost::json::object&> event_raised_;
  std::vector<int> player_subscriptions_;
  int status_subscription_ = -1;

  mutable std::mutex settings_mu_;
  output::VideoEncoderSettings video_settings_;     // guarded by settings_mu_
  output::AudioEncoderSettings audio_settings_;     // guarded by settings_mu_
  output::RecorderSettings recorder_settings_;      // guarded by settings_mu_
  output::ffmpeg::OutputOptions output_options_;            // guarded by settings_mu_
  std::mutex outputs_mu_;  // the outputs lock: creation of the manager, the probe
  std::shared_ptr<output::ffmpeg::OutputManager> outputs_;  // guarded by outputs_mu_
  // The encoder probe, started with the engine when ffmpeg is found; the manager shares it.
  std::shared_ptr<output::ffmpeg::EncoderProbe> probe_;      // guarded by outputs_mu_
  std::atomic<output::ffmpeg::OutputManager*> outputs_ptr_{nullptr};
  platform::Thread outputs_warm_;  // guarded by outputs_mu_

  std::unique_ptr<EngineFeed> feed_;

  std::atomic<double> stinger_cut_ms_{500.0};
  std::atomic<bool> stinger_armed_{false};
  std::atomic<double> cpu_process_{0.0};
  std::atomic<double> cpu_system_{0.0};
  std::mutex cpu_mu_;  // serialises the sampler's read-and-mark
  std::atomic<bool> health_on_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  bool disposed_ = false;  // program thread only
};

}  // namespace brenic::engine::host
