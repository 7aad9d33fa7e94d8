/*
 * Keeps one playlist per player, keyed by the player's address, made on demand and subscribed to
 * the table's handler. Dispose copies the playlists under the lock and disposes them after
 * releasing it.
 */
#include "host/playlist_table.h"

#include <utility>
#include <vector>

namespace brenic::engine::host {

PlaylistTable::PlaylistTable(std::function<void()> changed) : changed_(std::move(changed)) {}

std::shared_ptr<media::Playlist> PlaylistTable::Of(const std::shared_ptr<media::IPlaylistPlayer>& player,
                                                   const std::string& name, bool create) {
  std::lock_guard lock(mu_);
  // The lookup is by address only, so an existing playlist is returned even when name differs from
  // the one it was made with.
  const auto found = playlists_.find(player.get());
  if (found != playlists_.end()) return found->second;
  if (!create) return nullptr;
  auto playlist = std::make_shared<media::Playlist>(name, player);
  // An empty handler is never subscribed, so such a playlist's changes reach no one through the
  // table.
  if (changed_) playlist->SubscribeChanged(changed_);
  playlists_.emplace(player.get(), playlist);
  return playlist;
}

std::shared_ptr<media::Playlist> PlaylistTable::Find(const media::IPlaylistPlayer& player) const {
  std::lock_guard lock(mu_);
  const auto found = playlists_.find(&player);
  return found == playlists_.end() ? nullptr : found->second;
}

void PlaylistTable::Dispose() {
  std::vector<std::shared_ptr<media::Playlist>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [player, playlist] : playlists_) all.push_back(playlist);
  }
  // Outside the lock: a playlist joins its thread, which may be raising Changed.
  for (const auto& playlist : all) playlist->Dispose();
}

}  // namespace brenic::engine::host
