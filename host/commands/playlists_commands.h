// PlaylistsCommands: "playlistSet", "playlistPlay", "playlistNext", "playlistPrev" and
// "playlistStop" over a PlaylistsTarget. Each answers with the playlist's document; the commands
// raise nothing themselves: every playlist's Changed raises "media". Checks precede the first
// change. Handle from any thread (the table and each playlist lock their own state; a playlist may
// advance on its own thread meanwhile).
#pragma once

#include <memory>
#include <string_view>

#include "host/commands/command_handler.h"
#include "host/commands/playlists_target.h"

namespace brenic::engine::host {

class LiveEngine;

class PlaylistsCommands final : public CommandHandler {
 public:
  explicit PlaylistsCommands(std::unique_ptr<PlaylistsTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;

 private:
  control::ApiResult Set(const PlaylistPlayer& player, const boost::json::value* data);

  const std::unique_ptr<PlaylistsTarget> target_;
};

std::unique_ptr<CommandHandler> MakePlaylistsCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
