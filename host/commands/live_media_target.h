// LiveMediaTarget: the media-player commands' target over the live engine: its configuration and
// switcher for the lookups, the players themselves, and the playlist lookup the engine gives it
// (a playlist driving a player is detached through it). The engine outlives it. Threads: any.
#pragma once

#include <functional>
#include <memory>

#include "host/commands/media_target.h"
#include "media/playlist.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveMediaTarget final : public MediaTarget {
 public:
  // The playlist bound to a player, or null.
  using PlaylistFinder = std::function<std::shared_ptr<media::Playlist>(const media::MediaPlayer&)>;

  LiveMediaTarget(LiveEngine& engine, PlaylistFinder playlist_of);

  const EngineSetup& Setup() override;
  std::shared_ptr<const SceneList> Scenes() override;
  void DetachPlaylist(media::MediaPlayer& player) override;
  Refusal Load(media::MediaPlayer& player, const std::string& file, bool play, std::optional<bool> loop) override;
  Code Play(media::MediaPlayer& player) override { return player.Play(); }
  Code Pause(media::MediaPlayer& player) override { return player.Pause(); }
  Code Stop(media::MediaPlayer& player) override { return player.Stop(); }
  void Eject(media::MediaPlayer& player) override { player.Eject(); }
  Code Seek(media::MediaPlayer& player, double seconds) override { return player.Seek(seconds); }
  Code SetSpeed(media::MediaPlayer& player, double speed) override { return player.SetSpeed(speed); }
  void SetLoop(media::MediaPlayer& player, bool on) override { player.SetLoop(on); }
  void SetAutoPlay(media::MediaPlayer& player, bool on) override { player.SetAutoPlay(on); }
  void SetAutoPause(media::MediaPlayer& player, bool on) override { player.SetAutoPause(on); }
  boost::json::object PlayerJson(media::MediaPlayer& player) override { return player.ToJson(); }
  void Raise(const std::vector<std::string>& keys) override;

 private:
  LiveEngine& engine_;
  const PlaylistFinder playlist_of_;
};

}  // namespace brenic::engine::host
