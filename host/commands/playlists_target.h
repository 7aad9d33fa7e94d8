// PlaylistsTarget: what the playlist commands need of the engine: the player a command names and
// that player's playlist. The live engine's target forwards to its players and PlaylistTable;
// tests use a fake player. Any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>

#include "media/playlist.h"
#include "media/playlist_player.h"

namespace brenic::engine::host {

struct PlaylistPlayer {
  std::shared_ptr<media::IPlaylistPlayer> Player;
  std::string Name;
};

class PlaylistsTarget {
 public:
  virtual ~PlaylistsTarget() = default;

  // The player the arguments name ("player", "input", "scene" or "index"); none when no player.
  virtual std::optional<PlaylistPlayer> FindPlayer(const boost::json::value* args) = 0;
  // The player's playlist; with create one is made when there is none. Null without one.
  virtual std::shared_ptr<media::Playlist> PlaylistOf(const PlaylistPlayer& player, bool create) = 0;
};

}  // namespace brenic::engine::host
