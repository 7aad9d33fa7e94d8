// PlaylistTable: the playlist of each media player, made on the first "playlistSet" and never
// removed (the media commands detach it, the media document shows it). Each playlist's Changed
// calls the table's handler with no lock of the table held; the handler only queues state keys,
// so a playlist raising from its own threads never waits on a command.
// Threads: Of, Find from any thread (one lock over the map; a playlist is made under it, which
// starts no thread); Dispose from the owner's thread, after which no handler runs. A playlist
// disposes itself when its last owner lets go.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/playlist.h"
#include "media/playlist_player.h"

namespace brenic::engine::host {

class PlaylistTable {
 public:
  explicit PlaylistTable(std::function<void()> changed);
  PlaylistTable(const PlaylistTable&) = delete;
  PlaylistTable& operator=(const PlaylistTable&) = delete;

  // The player's playlist; with create, one named after the player is made and kept when there is
  // none. Null without one.
  std::shared_ptr<media::Playlist> Of(const std::shared_ptr<media::IPlaylistPlayer>& player, const std::string& name,
                                      bool create);
  std::shared_ptr<media::Playlist> Find(const media::IPlaylistPlayer& player) const;
  // Stops every playlist's thread and subscription. Repeatable.
  void Dispose();

 private:
  const std::function<void()> changed_;
  mutable std::mutex mu_;
  std::map<const media::IPlaylistPlayer*, std::shared_ptr<media::Playlist>> playlists_;  // guarded by mu_
};

}  // namespace brenic::engine::host
