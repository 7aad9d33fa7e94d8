// MediaTarget: what the media-player commands need of the engine: the start-up configuration and
// the current scene list (to find the player a command names), the player operations, the
// player's playlist and the state notification. Operations take the player FindPlayer gave.
// The live engine's implementation is LiveMediaTarget; tests use a recording fake over a real
// configuration. Threads: every member may be called from any command thread, several at once.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scene.h"
#include "host/engine_setup.h"
#include "media/media_player.h"

namespace brenic::engine::host {

class MediaTarget {
 public:
  using Code = std::optional<std::string>;

  virtual ~MediaTarget() = default;

  virtual const EngineSetup& Setup() = 0;
  virtual std::shared_ptr<const SceneList> Scenes() = 0;
  // Stops the player's playlist, leaving the player alone; nothing when it has none.
  virtual void DetachPlaylist(media::MediaPlayer& player) = 0;

  using Refusal = std::optional<media::LoadRefusal>;

  virtual Refusal Load(media::MediaPlayer& player, const std::string& file, bool play, std::optional<bool> loop) = 0;
  virtual Code Play(media::MediaPlayer& player) = 0;
  virtual Code Pause(media::MediaPlayer& player) = 0;
  virtual Code Stop(media::MediaPlayer& player) = 0;
  virtual void Eject(media::MediaPlayer& player) = 0;
  virtual Code Seek(media::MediaPlayer& player, double seconds) = 0;
  virtual Code SetSpeed(media::MediaPlayer& player, double speed) = 0;
  virtual void SetLoop(media::MediaPlayer& player, bool on) = 0;
  virtual void SetAutoPlay(media::MediaPlayer& player, bool on) = 0;
  virtual void SetAutoPause(media::MediaPlayer& player, bool on) = 0;
  // The player document.
  virtual boost::json::object PlayerJson(media::MediaPlayer& player) = 0;

  virtual void Raise(const std::vector<std::string>& keys) = 0;
};

}  // namespace brenic::engine::host
