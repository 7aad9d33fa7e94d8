// IPlaylistPlayer: what a Playlist needs of the player it drives. MediaPlayer implements it;
// tests use a fake. Every member may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "media/media_state.h"

namespace brenic::engine::media {

class IPlaylistPlayer {
 public:
  virtual ~IPlaylistPlayer() = default;

  // null on success, else an error code (see MediaPlayer::Load).
  virtual std::optional<std::string> Load(const std::string& path, bool play, std::optional<bool> loop, double start,
                                          std::optional<double> speed, double fade_ms) = 0;
  virtual std::optional<std::string> Stop() = 0;
  virtual std::optional<std::string> File() const = 0;
  virtual MediaState State() const = 0;
  // The file played to its end; raised on the player's decode thread. Returns an id for
  // UnsubscribeEnded.
  virtual int SubscribeEnded(std::function<void()> handler) = 0;
  virtual void UnsubscribeEnded(int id) = 0;
};

}  // namespace brenic::engine::media
