/*
 * Adapts the live engine to the replay commands. The replay buffer comes from the output manager,
 * the clip and stinger players from the engine setup, and scene selection from the switcher.
 * "take" goes through the engine's own command dispatch. The player methods dereference
 * Setup().Replay without a check, so HasPlayer must be true before calling LoadClip, PlayerFile,
 * EjectPlayer, StopPlayer, SetPlayerSpeed, PlayerJson or the ended subscriptions. Buffer and
 * DisableReplay use OutputsIfAny and do nothing when no output manager exists, while EnableReplay
 * goes through Outputs().
 */
#include "host/commands/live_replay_target.h"

#include <filesystem>

#include <boost/json/object.hpp>

#include "host/live_engine.h"
#include "host/scene_lookup.h"
#include "media/media_player.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/manager/output_manager.h"

namespace brenic::engine::host {

bool LiveReplayTarget::HasPlayer() const { return engine_.Setup().Replay != nullptr; }

std::shared_ptr<output::ffmpeg::ReplayBuffer> LiveReplayTarget::Buffer() const {
  // With no output manager the result is null rather than an error.
  auto* outputs = engine_.OutputsIfAny();
  return outputs ? outputs->Replay() : nullptr;
}

OutputClaims::Claim LiveReplayTarget::LockOutputs() { return engine_.OutputCommandClaims().Settings(); }

// Passes std::nullopt and keeps only whether a result came back; the found location is discarded.
bool LiveReplayTarget::FfmpegFound() const { return output::ffmpeg::FfmpegLocator::Find(std::nullopt).has_value(); }

void LiveReplayTarget::EnableReplay(double seconds) { engine_.Outputs().EnableReplay(seconds); }

void LiveReplayTarget::DisableReplay() {
  auto* outputs = engine_.OutputsIfAny();
  if (!outputs) return;
  // ClearReplay runs before StopEncoderIfIdle, so the idle check sees the outputs after the replay
  // buffer is gone.
  outputs->ClearReplay();
  outputs->StopEncoderIfIdle();
}

std::string LiveReplayTarget::MarksDir() const {
  // For example, a recorder directory "/rec" gives "/rec/Replays"; the path operator inserts the
  // separator.
  return (std::filesystem::path(engine_.Recorder().Directory) / "Replays").string();
}

std::optional<media::LoadRefusal> LiveReplayTarget::LoadClip(const std::string& file, double start, double speed) {
  // Only file, start and speed vary per call; the remaining arguments are fixed for replay clips.
  return engine_.Setup().Replay->LoadWithReason(file, false, false, start, speed, 0);
}

std::optional<std::string> LiveReplayTarget::PlayerFile() const { return engine_.Setup().Replay->File(); }

void LiveReplayTarget::EjectPlayer() { engine_.Setup().Replay->Eject(); }

std::optional<std::string> LiveReplayTarget::StopPlayer() { return engine_.Setup().Replay->Stop(); }

std::optional<std::string> LiveReplayTarget::SetPlayerSpeed(double speed) {
  return engine_.Setup().Replay->SetSpeed(speed);
}

boost::json::value LiveReplayTarget::PlayerJson() const { return engine_.Setup().Replay->ToJson(); }

int LiveReplayTarget::SubscribeClipEnded(std::function<void()> handler) {
  return engine_.Setup().Replay->SubscribeEnded(std::move(handler));
}

void LiveReplayTarget::UnsubscribeClipEnded(int id) { engine_.Setup().Replay->UnsubscribeEnded(id); }

bool LiveReplayTarget::StingerHasFile() const {
  const auto& stinger = engine_.Setup().Stinger();
  return stinger && stinger->File().has_value();
}

// Picks the first scene, in list order, that has exactly one layer and uses the replay player
// according to SceneUses. A multi-layer scene that shows the player is skipped. Returns nullopt
// without a player or when no scene matches.
std::optional<std::string> LiveReplayTarget::ReplayScene() const {
  const auto& player = engine_.Setup().Replay;
  if (!player) return std::nullopt;
  // Holding the shared list keeps it alive for the loop even if the switcher's list is replaced
  // meanwhile.
  const auto scenes = engine_.Switcher().Scenes();
  for (const ScenePtr& scene : *scenes) {
    if (scene->Layers.size() == 1 && SceneUses(engine_.Setup(), *scenes, scene->Name, *player)) return scene->Name;
  }
  return std::nullopt;
}

std::string LiveReplayTarget::Program() const { return engine_.Switcher().ProgramName(); }

std::string LiveReplayTarget::Preview() const { return engine_.Switcher().PreviewName(); }

bool LiveReplayTarget::InTransition() const { return engine_.Switcher().InTransition(); }

bool LiveReplayTarget::SceneExists(const std::string& name) const { return engine_.Switcher().Find(name) >= 0; }

std::optional<std::string> LiveReplayTarget::SetPreview(const std::string& scene) {
  const auto code = engine_.Switcher().SetPreview(scene);
  // An empty result from the switcher means the preview was set; otherwise the error code is
  // copied into an owned string.
  if (!code) return std::nullopt;
  return std::string(*code);
}

control::ApiResult LiveReplayTarget::Take(const std::string& kind, double ms) {
  // For example, Take("mix", 500) sends {"kind":"mix","ms":500} through the engine's "take"
  // handler, the same dispatch the engine uses for that command.
  const boost::json::value args = boost::json::object{{"kind", kind}, {"ms", ms}};
  return engine_.Handle("take", &args);
}

control::Subscription LiveReplayTarget::SubscribeProgramChanged(std::function<void()> handler) {
  // The program name the event carries is dropped; the handler is moved into the wrapper, which
  // owns it from then on.
  return engine_.ProgramChanged.Subscribe([handler = std::move(handler)](const std::string&) { handler(); });
}

bool LiveReplayTarget::Post(std::function<void()> task) { return engine_.Executor().Post(std::move(task)); }

void LiveReplayTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

}  // namespace brenic::engine::host
