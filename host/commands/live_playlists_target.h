// LivePlaylistsTarget: the playlist commands' target over the live engine: its players (found by
// the shared player lookup over the current scene list) and its PlaylistTable. Any thread; the
// engine outlives it.
#pragma once

#include "host/commands/playlists_target.h"

namespace brenic::engine::host {

class LiveEngine;

class LivePlaylistsTarget final : public PlaylistsTarget {
 public:
  explicit LivePlaylistsTarget(LiveEngine& engine) : engine_(engine) {}

  std::optional<PlaylistPlayer> FindPlayer(const boost::json::value* args) override;
  std::shared_ptr<media::Playlist> PlaylistOf(const PlaylistPlayer& player, bool create) override;

 private:
  LiveEngine& engine_;
};

}  // namespace brenic::engine::host
