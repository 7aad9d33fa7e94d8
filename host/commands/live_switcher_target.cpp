/*
 * Gives the switcher commands the live engine's switcher, the setup's media players and the
 * engine's stinger settings. Transitions and the T-bar forward to the switcher; AutoPlayIncoming
 * puts on air every player the preview scene uses. LoadStinger, PlayStinger and EjectStinger
 * dereference Setup().Stinger() without a check, so HasStinger must be true first. HasStinger,
 * StingerLoaded and StingerPlayhead handle a missing stinger. MakeSwitcherCommands wraps one
 * shared target in a SwitcherCommands handler.
 */
#include "host/commands/live_switcher_target.h"

#include <memory>

#include "host/commands/switcher_commands.h"
#include "host/live_engine.h"
#include "host/media_documents.h"
#include "host/scene_lookup.h"

namespace brenic::engine::host {

Switcher::Error LiveSwitcherTarget::SetPreview(std::string_view scene) { return engine_.Switcher().SetPreview(scene); }

Switcher::Error LiveSwitcherTarget::Take(const TransitionSpec& spec, double duration_ms,
                                         Switcher::StingerProgress progress) {
  return engine_.Switcher().Take(spec, duration_ms, std::move(progress));
}

Switcher::Error LiveSwitcherTarget::TBar(float pos) { return engine_.Switcher().TBar(pos); }

bool LiveSwitcherTarget::InTransition() const { return engine_.Switcher().InTransition(); }

void LiveSwitcherTarget::SetManualStyle(const TransitionSpec& spec) { engine_.Switcher().SetManualStyle(spec); }

// Only switches players on. Players the preview scene does not use keep their current state.
void LiveSwitcherTarget::AutoPlayIncoming() {
  const auto scenes = engine_.Switcher().Scenes();
  const std::string preview = engine_.Switcher().PreviewName();
  for (const auto& player : engine_.Setup().Players()) {
    if (SceneUses(engine_.Setup(), *scenes, preview, *player)) player->OnAir(true);
  }
}

void LiveSwitcherTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

double LiveSwitcherTarget::StingerCutMs() const { return engine_.StingerCutMs(); }

void LiveSwitcherTarget::SetStingerCutMs(double ms) { engine_.SetStingerCutMs(ms); }

bool LiveSwitcherTarget::StingerArmed() const { return engine_.StingerArmed(); }

void LiveSwitcherTarget::SetStingerArmed(bool armed) { engine_.SetStingerArmed(armed); }

bool LiveSwitcherTarget::HasStinger() const { return engine_.Setup().Stinger() != nullptr; }

// Nullopt when there is no stinger or no file is loaded. If Info is empty the duration reads 0,
// e.g. a loaded file with no info yet gives {file, 0.0}.
std::optional<SwitcherTarget::StingerMedia> LiveSwitcherTarget::StingerLoaded() const {
  const auto& stinger = engine_.Setup().Stinger();
  if (!stinger) return std::nullopt;
  auto file = stinger->File();
  const auto info = stinger->Info();
  if (!file) return std::nullopt;
  return StingerMedia{std::move(*file), info ? info->Duration : 0.0};
}

SwitcherTarget::PlayheadReader LiveSwitcherTarget::StingerPlayhead() const {
  // Co-owns the player: the switcher may keep the function past this target.
  std::shared_ptr<media::MediaPlayer> stinger = engine_.Setup().Stinger();
  // A null player yields a default Playhead, so the reader can be called even without a stinger.
  return [stinger] { return stinger ? stinger->PublishedPlayhead() : media::MediaPlayer::Playhead{}; };
}

std::optional<media::LoadRefusal> LiveSwitcherTarget::LoadStinger(const std::string& path) {
  // Only the path varies; start is fixed at 0 and speed is left unset.
  return engine_.Setup().Stinger()->LoadWithReason(path, false, false, 0, std::nullopt, 0);
}

void LiveSwitcherTarget::PlayStinger() { engine_.Setup().Stinger()->Play(); }

void LiveSwitcherTarget::EjectStinger() { engine_.Setup().Stinger()->Eject(); }

boost::json::value LiveSwitcherTarget::StingerJson() const {
  return host::StingerJson(engine_.Setup().Stinger(), engine_.StingerCutMs());
}

std::unique_ptr<CommandHandler> MakeSwitcherCommands(LiveEngine& engine) {
  // One target is shared by the handler for as long as the handler keeps it.
  return std::make_unique<SwitcherCommands>(std::make_shared<LiveSwitcherTarget>(engine));
}

}  // namespace brenic::engine::host
