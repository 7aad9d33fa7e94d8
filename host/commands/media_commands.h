// MediaCommands: the media-player commands (mediaLoad, mediaPlay, mediaPause, mediaStop,
// mediaEject, mediaSeek, mediaSet) over a MediaTarget. Each finds its player (a name, its scene,
// or an index), checks its arguments, then drives the player; a player's code fails the command
// with what the load said about it, else the code itself: the player's last error may belong to
// an earlier request. Stateless.
// Threads: Handle from any thread, several at once (each player locks itself).
#pragma once

#include <memory>
#include <string_view>

#include "host/commands/command_handler.h"
#include "host/commands/media_target.h"

namespace brenic::engine::host {

class LiveEngine;

class MediaCommands final : public CommandHandler {
 public:
  static constexpr const char* kPlayerNotFound = "player (\"Media 1\"), its scene, or index 1..n required";

  explicit MediaCommands(std::shared_ptr<MediaTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;

 private:
  control::ApiResult Set(media::MediaPlayer& player, const boost::json::value* data);

  const std::shared_ptr<MediaTarget> target_;
};

std::unique_ptr<CommandHandler> MakeMediaCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
