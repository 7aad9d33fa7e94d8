/*
 * Builds, runs and tears down the whole engine. The constructor creates the device, compositor,
 * switcher and video and audio engines in dependency order, wires their change notifications into
 * StateChanged and installs the command handlers last. Commands enter through Handle, which routes
 * them by family and, unless read-only, through the gate. State assembles the client document from
 * every subsystem plus each family's section. The output manager is created lazily under
 * outputs_mu_ and published through an atomic pointer for lock-free readers. Stop and Dispose take
 * the parts down in a fixed order, with each step isolated by Step.
 */
#include "host/live_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "audio/audio_engine.h"
#include "audio/mixer.h"
#include "capture/mf_webcam_source.h"
#include "capture/slot_source.h"
#include "capture/synthetic_video_source.h"
#include "core/mono_clock.h"
#include "core/pixel_format.h"
#include "core/source_stats.h"
#include "host/audio_documents.h"
#include "host/caps_document.h"
#include "host/commands/install_handlers.h"
#include "host/default_scenes.h"
#include "host/document_numbers.h"
#include "host/document_text.h"
#include "host/health_document.h"
#include "host/input_documents.h"
#include "host/key_document.h"
#include "host/media_documents.h"
#include "host/scene_documents.h"
#include "host/scene_lookup.h"
#include "media/media_state.h"
#include "output/encoder/ffmpeg_encoders.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/gl_gpu_set.h"
#include "output/manager/encoder_probe.h"
#include "output/manager/output_manager.h"
#include "render/compositor.h"
#include "render/gpu_device.h"
#include "render/input_runtime.h"
#include "render/video_engine.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// HealthTick reschedules itself with this delay, so while health_on_ holds, ticks come about once
// a second.
constexpr std::chrono::milliseconds kHealthPeriod{1000};

// One guarded step of Stop or Dispose: a failure is reported and the next step runs.
template <typename F>
void Step(const char* name, F&& body) noexcept {
  // Catching every exception type keeps Step noexcept, so Stop and Dispose always go on to their
  // next step.
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BrenicEngine: stop step \"%s\" failed: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "BrenicEngine: stop step \"%s\" failed\n", name);
  }
}

// Any state not listed, including Stopped, gives "stopped".
std::string_view SourceStateName(SourceState state) {
  switch (state) {
    case SourceState::Starting: return "starting";
    case SourceState::Connected: return "connected";
    case SourceState::Disconnected: return "disconnected";
    case SourceState::Error: return "error";
    default: return "stopped";
  }
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127; for example, "nv12"
// becomes "NV12".
std::string UpperPixelName(PixelFormat pixel) {
  std::string name(PixelFormatName(pixel));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The families whose parts are created by commands report their "nothing created" forms.
json::object ReplayNothing(const EngineSetup& setup) {
  // Used as State's fallback when no family reports a "replay" section; "available" and "player"
  // still reflect whether the setup has a replay player.
  return {{"available", setup.Replay != nullptr},
          {"on", false},
          {"seconds", 30},
          {"held", 0},
          {"memMB", 0},
          {"autoReturn", true},
          {"markSeconds", 10},
          {"defaultSeconds", 8},
          {"scene", nullptr},
          {"player", setup.Replay ? json::value(setup.Replay->ToJson()) : json::value(nullptr)},
          {"marks", json::array()}};
}

json::object MonitorNothing() {
  return {{"on", false}, {"device", nullptr}, {"deviceName", nullptr}, {"running", false}, {"error", nullptr},
          {"volume", 100}};
}

json::object VcamNothing() {
  return {{"enabled", false}, {"connected", false}, {"watching", false}, {"name", "Brenic Live Camera"}};
}

json::object FeedNothing() { return {{"active", false}, {"streams", json::array()}}; }

}  // namespace

// The order matters: the compositor takes the device, and the video engine takes the device, the
// compositor and the switcher by reference, so each is built after what it uses.
LiveEngine::LiveEngine(std::unique_ptr<EngineSetup> setup) : setup_(std::move(setup)) {
  // Checked before anything is built, so this failure releases nothing but the setup.
  if (!setup_ || setup_->VideoSources.empty()) throw std::invalid_argument("at least one video input");
  audio_ = std::make_unique<audio::AudioEngine>();
  cpu_.Mark();
  // With Warp an explicit device is built with (0, true); otherwise the platform default for
  // adapter 0 is used.
  device_ = setup_->Warp ? std::make_unique<render::GpuDevice>(0, true) : render::GpuDevice::CreateDefault(0);
  compositor_ = std::make_unique<render::Compositor>(*device_, setup_->Width, setup_->Height, setup_->PreviewDivisor);
  switcher_ = std::make_unique<engine::Switcher>(DefaultScenes(*setup_), setup_->Fps);
  video_ = std::make_shared<render::VideoEngine>(*device_, *compositor_, setup_->VideoSources, *switcher_, setup_->Fps);
  for (const auto& source : setup_->AudioSources) audio_->GetMixer().Add(source);
  // The start-up lower third; a second line alone shows nothing.
  if (setup_->Title1) compositor_->SetTitle(true, setup_->Title1, setup_->Title2, 500, setup_->Fps.Value());
  compositor_->Fps.store(setup_->Fps.Value());
  executor_ = std::make_unique<EngineExecutor>();
  // Goes through Raise, so playlist changes cost nothing while nobody subscribes.
  playlists_ = std::make_unique<PlaylistTable>([this] { Raise({"media"}); });
  program_events_ = std::make_unique<ProgramEvents>(
      [this](const std::string& program, const std::string& preview) { OnProgramChanged(program, preview); });
  // The switcher's callback only posts; OnProgramChanged then runs on the ProgramEvents thread, so
  // the switcher never waits on player and compositor work.
  switcher_->SubscribeProgramChanged(
      [events = program_events_.get()](const std::string& program, const std::string& preview) {
        events->Post(program, preview);
      });
  // Subscription ids are pushed in a fixed order (ordinary players, then the replay player, then
  // the stinger); Dispose pairs ids with players by position, so that order must stay aligned.
  for (const auto& player : setup_->MediaPlayers)
    player_subscriptions_.push_back(player->SubscribeChanged([this] { StateChanged.Raise({"media"}); }));
  if (setup_->Replay)
    player_subscriptions_.push_back(setup_->Replay->SubscribeChanged([this] { StateChanged.Raise({"replay"}); }));
  if (const auto& stinger = setup_->Stinger()) {
    // Tells the compositor which input the stinger player feeds.
    compositor_->StingerInput.store(PlayerInput(*setup_, *stinger));
    player_subscriptions_.push_back(stinger->SubscribeChanged([this] { StateChanged.Raise({"stinger"}); }));
  }
  // Any input's status change raises "inputs"; the id is kept for Dispose to remove.
  status_subscription_ = video_->AddInputStatusChanged([this](int32_t, InputStatus) { StateChanged.Raise({"inputs"}); });
  feed_ = std::make_unique<EngineFeed>(*this);
  // Installed last, once every part a handler may reach exists.
  InstallCommandHandlers(*this);
}

// Safe after an explicit Dispose, since disposed_ makes a second call return at once.
LiveEngine::~LiveEngine() { Dispose(); }

// Sound sources start before the audio engine that mixes them; the video engine then starts its
// own sources and clock.
void LiveEngine::Start() {
  for (const auto& source : setup_->AudioSources) source->Start();
  audio_->Start();
  video_->Start(true);
  {
    std::lock_guard lock(cpu_mu_);
    // Re-marked so the first health tick measures CPU from Start rather than from construction.
    cpu_.Mark();
  }
  // Must be set before ScheduleHealth, which otherwise returns without posting.
  health_on_ = true;
  started_ = true;
  ScheduleHealth();
  // Families without a handler leave a null slot, so each slot is checked.
  for (const auto& handler : handlers_)
    if (handler) handler->Start();
  StartEncoderProbe();
}

void LiveEngine::StartEncoderProbe() {
  std::optional<std::string> configured;
  {
    std::lock_guard settings(settings_mu_);
    // Only the configured path is copied under the settings lock; the search runs without it.
    configured = output_options_.FfmpegPath;
  }
  // Without ffmpeg there is nothing to probe; the commands that need it report that themselves.
  const auto ffmpeg = output::ffmpeg::FfmpegLocator::Find(configured);
  if (!ffmpeg) return;
  {
    std::lock_guard lock(outputs_mu_);
    // stopping_ is read under the same lock Stop takes to read probe_; since Stop sets stopping_
    // before locking, either this sees it or Stop sees the new probe and stops it. The probe_ test
    // keeps a second Start from making a second probe.
    if (stopping_ || probe_) return;
    // The probe's work captures the ffmpeg path and adapter names by value and never reaches back
    // into the engine; the cancel source lets Stop kill a running test encode.
    probe_ = std::make_shared<output::ffmpeg::EncoderProbe>(
        [ffmpeg = *ffmpeg, adapters = std::vector<std::string>{device_->Name()}](
            bool force, const platform::CancelSource& cancel) {
          output::ffmpeg::ProbeOptions options;
          options.Cancel = &cancel;
          return output::ffmpeg::FfmpegEncoders::Probe(ffmpeg, force, output::ffmpeg::FfmpegEncoders::CachePath(),
                                                       adapters, options);
        });
    probe_->Start();
  }
  // The output manager, made now rather than at the first recording: its warm-up (the encoder's
  // staging set, the ffmpeg version) is done before anyone presses record, so the first
  // recording of a show starts from the picture of its press as every later one does.
  try {
    // Outputs throws "engine stopped" once Stop has begun; that case is swallowed here.
    Outputs();
  } catch (const std::exception&) {
    // Stop began meanwhile; a later command reports any failure of its own.
  }
}

void LiveEngine::ScheduleHealth() {
  if (!health_on_) return;
  executor_->PostDelayed(kHealthPeriod, [this] { HealthTick(); });
}

// The sampler is read and re-marked under cpu_mu_, so each tick covers exactly the time since the
// previous mark; the results go to atomics that Health reads from any thread.
void LiveEngine::HealthTick() {
  if (!health_on_) return;
  {
    std::lock_guard lock(cpu_mu_);
    const auto [process, system] = cpu_.Read();
    cpu_process_ = process;
    cpu_system_ = system;
    cpu_.Mark();
  }
  // The keys are worked out fresh on each tick, so "rec" and "replay" are announced only while
  // they are live.
  StateChanged.Raise(HealthKeys());
  ScheduleHealth();
}

void LiveEngine::Stop() noexcept {
  // Set first, so Outputs and StartEncoderProbe refuse new work from this point on.
  stopping_ = true;
  // First: a probe's test encode is killed rather than waited for, and a command waiting for the
  // probe answers, so the gate below does not wait for it.
  Step("encoder probe", [&] {
    // The probe is copied under the lock and stopped outside it, so its stop never runs while
    // outputs_mu_ is held.
    std::shared_ptr<output::ffmpeg::EncoderProbe> probe;
    {
      std::lock_guard lock(outputs_mu_);
      probe = probe_;
    }
    if (probe) probe->Stop();
  });
  Step("commands", [&] { gate_.Close(); });
  // A tick already queued sees health_on_ false and neither samples nor reschedules.
  Step("health timer", [&] { health_on_ = false; });
  Step("executor", [&] { executor_->Stop(); });
  for (const auto& handler : handlers_)
    if (handler) Step("command family", [&] { handler->Stop(); });
  Step("playlists", [&] { playlists_->Dispose(); });
  // Before the video engine: recordings and streams finish their files while frames still come.
  Step("outputs", [&] {
    std::lock_guard lock(outputs_mu_);
    // Waits up to ten seconds for the warm-up thread before the manager is disposed; both happen
    // under outputs_mu_, so Outputs cannot create a new manager in between.
    outputs_warm_.Join(std::chrono::seconds(10));
    if (outputs_) outputs_->Dispose();
  });
  // The video engine stops only after the outputs, so recordings still receive frames while they
  // finish.
  Step("video engine", [&] { video_->Stop(true); });
  Step("audio engine", [&] { audio_->Stop(); });
  for (const auto& source : setup_->AudioSources) Step("sound source", [&] { source->Stop(); });
}

output::ffmpeg::OutputManager& LiveEngine::Outputs() {
  // Fast path: once the manager is published, callers never take outputs_mu_.
  if (auto* m = outputs_ptr_.load()) return *m;
  std::lock_guard lock(outputs_mu_);
  // Checked again under the lock, so two first callers make only one manager.
  if (auto* m = outputs_ptr_.load()) return *m;
  if (stopping_) throw std::runtime_error("engine stopped");
  output::ffmpeg::OutputManagerSetup setup;
  {
    std::lock_guard settings(settings_mu_);
    setup.Video = video_settings_;
    setup.Audio = audio_settings_;
    setup.Recorder = recorder_settings_;
    setup.Options = output_options_;
  }
  setup.Video.Width = setup_->Width;
  setup.Video.Height = setup_->Height;
  setup.Video.FpsNum = setup_->Fps.Num;
  setup.Video.FpsDen = setup_->Fps.Den;
  render::GpuDevice* device = device_.get();
  // The factory captures the raw device pointer; Dispose resets the manager before disposing the
  // device.
  setup.GpuSets = std::make_shared<output::ffmpeg::GpuSetCache>([device](int w, int h, bool nv12) {
    return std::make_shared<output::ffmpeg::GlGpuSet>(*device, w, h, nv12);
  });
  setup.AdapterNames = {device_->Name()};
  // Null when ffmpeg was not found or the probe was never started.
  setup.Probe = probe_;
  // The BRENIC_NV12 value is passed on as text, unparsed.
  if (const char* nv12 = std::getenv("BRENIC_NV12")) setup.EnvNv12 = std::string(nv12);
  auto manager = std::make_shared<output::ffmpeg::OutputManager>(std::move(setup));
  // The taps and the warm-up co-own the manager (a late tick or a detached warm-up never reaches
  // a freed one); Dispose clears the taps before releasing it.
  video_->ProgramTap.Store(std::make_shared<const render::VideoEngine::TextureTap>(
      [manager](const platform::gl::GlTexture& texture, int64_t due) { manager->OnFrame(texture, due); }));
  video_->HeldProgramTap.Store(std::make_shared<const render::VideoEngine::TextureTap>(
      [manager](const platform::gl::GlTexture& texture, int64_t due) { manager->OnHeldProgram(texture, due); }));
  audio_->SetBlockSink(
      [manager](std::span<const float> block, int64_t deadline) { manager->OnAudio(block, deadline); });
  // Making the staging resources takes a while; a failure shows up again on the first start.
  outputs_warm_ = platform::Thread("output-warm", [manager] {
    try {
      manager->Warm();
    } catch (const std::exception&) {
    }
  });
  outputs_ = std::move(manager);
  // Stored last, after the taps and outputs_, so a lock-free reader only ever sees a fully wired
  // manager.
  outputs_ptr_.store(outputs_.get());
  return *outputs_;
}

output::VideoEncoderSettings LiveEngine::VideoSettings() const {
  std::lock_guard lock(settings_mu_);
  return video_settings_;
}

void LiveEngine::SetVideoSettings(const output::VideoEncoderSettings& settings) {
  std::lock_guard lock(settings_mu_);
  video_settings_ = settings;
}

output::AudioEncoderSettings LiveEngine::AudioSettings() const {
  std::lock_guard lock(settings_mu_);
  return audio_settings_;
}

// One lock around all three assignments is what keeps a reader from seeing a mix of old and new
// records.
void LiveEngine::SetEncoderSettings(const output::VideoEncoderSettings& video, const output::AudioEncoderSettings& audio,
                                    const output::RecorderSettings& recorder) {
  std::lock_guard lock(settings_mu_);
  video_settings_ = video;
  audio_settings_ = audio;
  recorder_settings_ = recorder;
}

output::RecorderSettings LiveEngine::Recorder() const {
  std::lock_guard lock(settings_mu_);
  return recorder_settings_;
}

void LiveEngine::SetRecorder(const output::RecorderSettings& settings) {
  std::lock_guard lock(settings_mu_);
  recorder_settings_ = settings;
}

json::object LiveEngine::RecStatusJson() const {
  auto* m = outputs_ptr_.load();
  // A lock-free load: with no manager yet, or no output named "rec", the result is {"state":
  // "idle"}.
  const auto rec = m ? m->Get("rec") : nullptr;
  if (!rec) return json::object{{"state", "idle"}};
  json::object o = rec->Status();
  // "recording" only once the current part holds data on disk; before that "starting" (or
  // "reconnecting" for a later part).
  const auto state = rec->State();
  // Only Connected maps to "recording"; every other state uses its own StateWord.
  o["state"] = state == output::ffmpeg::DestinationState::Connected ? "recording" : output::ffmpeg::StateWord(state);
  const json::object encoder = m->EncoderStatus();
  // A key the encoder status lacks becomes null rather than being left out.
  const auto copy = [&](const char* from) -> json::value {
    const auto* v = encoder.if_contains(from);
    return v ? *v : json::value(nullptr);
  };
  o["frames"] = copy("frames");
  o["dropped"] = copy("framesDropped");
  o["encoder"] = copy("encoder");
  o["hardware"] = copy("hardware");
  const json::value reason = copy("fallbackReason");
  // True exactly when the encoder reports a non-null fallbackReason.
  o["softwareFallback"] = !reason.is_null();
  o["fallbackReason"] = reason;
  const auto recorder = Recorder();
  o["fragmented"] = recorder.Fragmented;
  o["container"] = recorder.Container;
  return o;
}

void LiveEngine::Dispose() noexcept {
  // Makes the destructor's call a no-op after an explicit Dispose; it is read only on the program
  // thread.
  if (disposed_) return;
  disposed_ = true;
  // Runs Stop again; Stop is safe to repeat.
  Stop();
  Step("status subscription", [&] {
    // exchange resets the id to -1, so the subscription is never removed twice.
    if (status_subscription_ >= 0) video_->RemoveInputStatusChanged(std::exchange(status_subscription_, -1));
  });
  Step("player subscriptions", [&] {
    // Ids in the order they were taken: the ordinary players, the replay player, the stinger.
    std::vector<std::shared_ptr<media::MediaPlayer>> players = setup_->Players();
    if (setup_->Stinger()) players.push_back(setup_->Stinger());
    // Bounded by both sizes, so a shorter id list never indexes past its end.
    for (size_t i = 0; i < players.size() && i < player_subscriptions_.size(); ++i)
      players[i]->UnsubscribeChanged(player_subscriptions_[i]);
    player_subscriptions_.clear();
  });
  Step("program events", [&] {
    // The handler works on the switcher, the compositor and the players, which go next: however
    // long it takes, it must have returned first.
    if (program_events_->Dispose()) return;
    std::fprintf(stderr, "BrenicEngine: waiting for the program-change handler to return\n");
    while (!program_events_->Join(std::chrono::seconds(10))) {
    }
  });
  // Handlers are destroyed before the players, the compositor and the sources they may use.
  for (auto& handler : handlers_) Step("command family", [&] { handler.reset(); });
  for (const auto& player : setup_->Players()) Step("media player", [&] { player->Dispose(); });
  if (const auto& stinger = setup_->Stinger()) Step("stinger player", [&] { stinger->Dispose(); });
  Step("compositor", [&] { compositor_->Dispose(); });
  for (const auto& source : setup_->VideoSources) Step("video source", [&] { source->Dispose(); });
  for (const auto& source : setup_->AudioSources) Step("sound source", [&] { source->Dispose(); });
  Step("preview feed", [&] { feed_->Dispose(); });
  Step("output manager", [&] {
    // The taps and the audio sink are cleared first, so no new frame or block reaches the manager
    // once it is released.
    video_->ProgramTap.Store(nullptr);
    video_->HeldProgramTap.Store(nullptr);
    audio_->SetBlockSink(nullptr);
    std::lock_guard lock(outputs_mu_);
    // The pointer is cleared before the reset, so later lock-free loads see null instead of a
    // freed manager.
    outputs_ptr_.store(nullptr);
    outputs_.reset();
    probe_.reset();
  });
  // Last, because the compositor and the manager's GPU sets, released above, were built on this
  // device.
  Step("gpu device", [&] { device_->Dispose(); });
}

// Runs on the ProgramEvents thread for every program change the switcher posted.
void LiveEngine::OnProgramChanged(const std::string& program, const std::string&) {
  StateChanged.Raise({"pgm", "pvw", "mix", "tally"});
  const auto scenes = switcher_->Scenes();
  const std::vector<ScenePtr> pips = compositor_->PipScenesOnAir();
  for (const auto& player : setup_->Players()) {
    // A player the new program scene uses stays on air.
    if (SceneUses(*setup_, *scenes, program, *player)) continue;
    const int32_t input = PlayerInput(*setup_, *player);
    const bool in_pip =
        std::any_of(pips.begin(), pips.end(), [&](const ScenePtr& pip) { return input >= 0 && SceneShows(*pip, input); });
    if (!in_pip) player->OnAir(false);
  }
  // A change that arrives while a stinger take runs came from an earlier take (this thread lags the
  // switcher): the running take keeps its flag and its playing stinger.
  const auto style = switcher_->CurrentStyle();
  const bool stinger_runs = style && style->Kind == TransitionKind::Stinger;
  // exchange(false) clears the armed flag atomically, so only one program change stops the
  // stinger, and only when no stinger transition is currently running.
  if (const auto& stinger = setup_->Stinger(); stinger && !stinger_runs && stinger_armed_.exchange(false))
    stinger->Stop();
  ProgramChanged.Raise(program);
}

std::vector<std::string> LiveEngine::InputNames() const {
  std::vector<std::string> names;
  names.reserve(setup_->VideoSources.size());
  for (const auto& source : setup_->VideoSources) names.push_back(source->Name());
  return names;
}

// Besides the documented keys, "rec" and "outputs" are added while the manager's encoder runs, and
// "replay" also when the manager reports a replay.
std::vector<std::string> LiveEngine::HealthKeys() const {
  std::vector<std::string> keys{"health"};
  if (auto* outputs = outputs_ptr_.load(); outputs && outputs->EncoderRunning()) {
    keys.emplace_back("rec");
    keys.emplace_back("outputs");
  }
  for (const auto& player : setup_->MediaPlayers) {
    if (player->State() == media::MediaState::Playing) {
      keys.emplace_back("media");
      break;
    }
  }
  auto* outputs = outputs_ptr_.load();
  if ((outputs && outputs->Replay()) || (setup_->Replay && setup_->Replay->State() == media::MediaState::Playing))
    keys.emplace_back("replay");
  return keys;
}

control::Subscription LiveEngine::SubscribeStateChanged(control::StateChangedHandler handler) {
  return StateChanged.Subscribe(std::move(handler));
}

control::Subscription LiveEngine::SubscribeFeedFrame(control::FeedFrameHandler handler) {
  return feed_frame_.Subscribe(std::move(handler));
}

control::Subscription LiveEngine::SubscribeEventRaised(control::EventRaisedHandler handler) {
  return event_raised_.Subscribe(std::move(handler));
}

json::object LiveEngine::Caps() { return CapsJson(device_->Name()); }

json::object LiveEngine::Meters() { return host::Meters(audio_->GetMixer()); }

json::object LiveEngine::FeedConfig() { return feed_->Config(); }

std::optional<json::object> LiveEngine::FeedStatus() { return feed_->Status(); }

control::ApiResult LiveEngine::Handle(std::string_view type, const json::value* data) {
  const CommandInfo* command = FindCommand(type);
  CommandHandler* handler = command ? Handler(command->Family) : nullptr;
  // Both an unknown type and a family with no installed handler give "unknown_type".
  if (!handler) return control::ApiResult::Fail("unknown_type", std::string(type));
  // Read-only queries still answer while the engine stops (the server is disposed before the
  // engine); every other command would race the teardown of its own part.
  if (command->ReadOnly) return handler->Handle(type, data);
  // The pass is held until the handler returns; once the gate is closed it comes back empty and
  // the command is refused.
  const auto pass = gate_.Enter();
  if (!pass) return control::ApiResult::Fail("internal_error", "engine is stopping");
  return handler->Handle(type, data);
}

void LiveEngine::SetHandler(CommandFamily family, std::unique_ptr<CommandHandler> handler) {
  handlers_[static_cast<size_t>(family)] = std::move(handler);
}

// Checking for subscribers first skips raising when nobody listens.
void LiveEngine::Raise(const std::vector<std::string>& keys) const {
  if (StateChanged.HasSubscribers()) StateChanged.Raise(keys);
}

void LiveEngine::RaiseEvent(std::string_view type, const json::object& data) const { event_raised_.Raise(type, data); }

void LiveEngine::RaiseFeedFrame(int stream, control::FeedPacket packet, bool key) const {
  feed_frame_.Raise(stream, std::move(packet), key);
}

// Families are asked in slot order and the first one that returns a section wins.
json::value LiveEngine::SectionOr(std::string_view key, json::value fallback) const {
  for (const auto& handler : handlers_) {
    if (!handler) continue;
    if (auto section = handler->Section(key)) return std::move(*section);
  }
  return fallback;
}

json::object LiveEngine::Health() {
  HealthFigures figures;
  figures.Fps = setup_->Fps;
  figures.Ticks = video_->TickCount();
  const std::shared_ptr<FrameClock> clock = video_->Clock();
  figures.Clock = clock.get();
  figures.GpuMsP99 = Round(video_->Pacer().GpuMs().Percentile(0.99), 2);
  figures.Cpu = cpu_process_.load();
  figures.CpuSystem = cpu_system_.load();
  figures.StepDown = video_->Governor().Level();
  figures.AudioLateBlocks = audio_->LateBlocks();
  figures.MemMB = WorkingSetMiB();
  figures.GpuMem = device_->MemoryInfo().ToString();
  return HealthJson(figures);
}

json::array LiveEngine::InputsJson() {
  // One timestamp for the whole list, so every input's age is measured from the same instant.
  const int64_t now = MonoClock::Now();
  json::array list;
  int32_t index = 0;
  // The position in this list is used as the compositor's input index for adjust and key.
  for (const auto& input : video_->Inputs()) {
    const std::shared_ptr<IVideoSource>& source = input->Source();
    const VideoFormat format = source->Format();
    json::object o;
    o["name"] = source->Name();
    o["kind"] = source->Kind();
    o["status"] = StatusName(input->Status.load());
    o["state"] = SourceStateName(source->State());
    o["w"] = format.Width;
    o["h"] = format.Height;
    o["fps"] = Round(format.Fps.Value(), 3);
    o["format"] = UpperPixelName(format.Pixel);
    const auto* synthetic = dynamic_cast<const capture::SyntheticVideoSource*>(source.get());
    // Only synthetic sources carry a description; every other kind reports null.
    o["description"] = synthetic ? json::value("SIMULATED " + synthetic->Describe()) : json::value(nullptr);
    const int64_t arrival = input->LastArrival.load();
    // LastArrival 0 means no frame has arrived yet, so null; otherwise the difference is divided
    // by 1e6, e.g. 33,400,000 gives 33.4 ms.
    o["ageMs"] = arrival == 0 ? json::value(nullptr) : json::value(Round(static_cast<double>(now - arrival) / 1e6, 1));
    o["error"] = OptionalText(source->LastError());
    o["adjust"] = AdjustJson(compositor_->GetAdjust(index), input->DelayMs());
    // Get returns none at index 16 and above, so those inputs report a null bgImage.
    o["key"] = KeyJson(compositor_->GetKey(index), key_images_.Get(index));
    const auto* slot = dynamic_cast<const capture::SlotSource*>(source.get());
    o["slot"] = slot != nullptr;
    o["device"] = slot ? OptionalText(slot->DeviceId()) : json::value(nullptr);
    o["deviceName"] = slot ? OptionalText(slot->DeviceName()) : json::value(nullptr);
    json::value native = nullptr;
    if (slot) {
      if (const auto current = slot->Current()) {
        // A native mode is reported only for a slot whose current source is a webcam.
        if (const auto* camera = dynamic_cast<const capture::MfWebcamSource*>(current.get())) native = camera->NativeMode();
      }
    }
    o["native"] = std::move(native);
    const std::shared_ptr<SourceStats> stats = source->Stats();
    // A source without stats reports a zeroed snapshot and an arrivalP99Ms of 0.
    const SourceStatsSnapshot s = stats ? stats->Snapshot() : SourceStatsSnapshot{};
    o["stats"] = json::object{{"received", s.Received},
                              {"dropped", s.Dropped},
                              {"skipped", s.Skipped},
                              {"late", s.Late},
                              {"frozen", s.Frozen},
                              {"black", s.Black},
                              {"disconnects", s.Disconnects},
                              {"formatChanges", s.FormatChanges},
                              {"shown", input->FreshFrames.load()},
                              {"repeated", input->RepeatedTicks.load()},
                              {"slate", input->NoPictureTicks.load()},
                              {"arrivalP99Ms", stats ? Round(stats->Arrival.Percentile(0.99), 2) : 0.0}};
    list.push_back(std::move(o));
    ++index;
  }
  return list;
}

json::array LiveEngine::MediaListJson() const {
  return MediaJson(setup_->MediaPlayers, [this](const media::MediaPlayer& player) -> std::shared_ptr<const media::Playlist> {
    return playlists_->Find(player);
  });
}

json::object LiveEngine::State() {
  // The scene list, program and preview names are read once and shared by the sections below, so
  // scenes and tally are built from the same reading.
  const auto scenes = switcher_->Scenes();
  const std::string program = switcher_->ProgramName();
  const std::string preview = switcher_->PreviewName();
  const std::vector<std::string> names = InputNames();
  json::object o;
  o["canvas"] = CanvasJson(setup_->Width, setup_->Height, setup_->Fps);
  o["scenes"] = ScenesJson(*scenes, names);
  o["pgm"] = program;
  o["pvw"] = preview;
  o["mix"] = MixJson(*switcher_);
  o["tbarStyle"] = switcher_->ManualStyle().Id();
  o["media"] = MediaListJson();
  o["stinger"] = StingerJson(setup_->Stinger(), stinger_cut_ms_.load());
  // Family sections fall back to the "nothing created" forms when no handler supplies them.
  o["replay"] = SectionOr("replay", ReplayNothing(*setup_));
  o["pips"] = SectionOr("pips", json::array());
  o["layouts"] = LayoutsJson();
  o["graphics"] = SectionOr("graphics", nullptr);
  o["monitor"] = SectionOr("monitor", MonitorNothing());
  o["screens"] = SectionOr("screens", json::array());
  o["vcam"] = SectionOr("vcam", VcamNothing());
  o["tally"] = TallyJson(*scenes, program, preview, compositor_->PipScenesOnAir(), names);
  o["inputs"] = InputsJson();
  o["audio"] = AudioJson(audio_->GetMixer());
  o["health"] = Health();
  o["rec"] = RecStatusJson();
  auto* outputs = outputs_ptr_.load();
  // Until the manager exists, outputs is an empty object.
  o["outputs"] = outputs ? outputs->Status() : json::object();
  o["previewFeed"] = SectionOr("previewFeed", FeedNothing());
  return o;
}

}  // namespace brenic::engine::host
