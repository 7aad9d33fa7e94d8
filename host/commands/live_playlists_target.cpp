/*
 * Adapts the playlist commands to the live engine. Players are found by the shared lookup over the
 * engine setup and the current scene list. Playlists come from the engine's PlaylistTable,
 * optionally created.
 */
#include "host/commands/live_playlists_target.h"

#include "host/live_engine.h"
#include "host/playlist_table.h"
#include "host/scene_lookup.h"

namespace brenic::engine::host {

std::optional<PlaylistPlayer> LivePlaylistsTarget::FindPlayer(const boost::json::value* args) {
  auto player = host::FindPlayer(engine_.Setup(), *engine_.Switcher().Scenes(), args);
  if (!player) return std::nullopt;
  // The name is read before the player is moved into the result, which would leave player empty.
  std::string name = player->Name();
  return PlaylistPlayer{std::move(player), std::move(name)};
}

std::shared_ptr<media::Playlist> LivePlaylistsTarget::PlaylistOf(const PlaylistPlayer& player, bool create) {
  return engine_.Playlists().Of(player.Player, player.Name, create);
}

}  // namespace brenic::engine::host
