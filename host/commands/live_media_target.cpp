/*
 * Adapts the media-player commands to the live engine. Setup and Scenes come from the engine.
 * Player actions are called straight on the given player. Playlist detaching goes through a
 * finder; MakeMediaCommands builds that finder over the engine's playlist table.
 */
#include "host/commands/live_media_target.h"

#include <utility>

#include "host/commands/media_commands.h"
#include "host/live_engine.h"

namespace brenic::engine::host {

LiveMediaTarget::LiveMediaTarget(LiveEngine& engine, PlaylistFinder playlist_of)
    : engine_(engine), playlist_of_(std::move(playlist_of)) {}

const EngineSetup& LiveMediaTarget::Setup() { return engine_.Setup(); }

std::shared_ptr<const SceneList> LiveMediaTarget::Scenes() { return engine_.Switcher().Scenes(); }

void LiveMediaTarget::DetachPlaylist(media::MediaPlayer& player) {
  // With no finder set, nothing is detached.
  if (!playlist_of_) return;
  if (const auto playlist = playlist_of_(player)) playlist->Detach();
}

MediaTarget::Refusal LiveMediaTarget::Load(media::MediaPlayer& player, const std::string& file, bool play,
                                           std::optional<bool> loop) {
  // Forwards to the player with the trailing arguments fixed and returns its refusal as is.
  return player.LoadWithReason(file, play, loop, 0, std::nullopt, 0);
}

void LiveMediaTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

std::unique_ptr<CommandHandler> MakeMediaCommands(LiveEngine& engine) {
  // Captures the engine by reference; the engine outlives the handler that holds this target.
  auto playlist_of = [&engine](const media::MediaPlayer& player) { return engine.Playlists().Find(player); };
  return std::make_unique<MediaCommands>(std::make_shared<LiveMediaTarget>(engine, std::move(playlist_of)));
}

}  // namespace brenic::engine::host
