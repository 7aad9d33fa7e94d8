// SwitcherTarget: what the switcher and stinger commands need from the engine: the switcher's
// preview, take and T-bar, the stinger player and the engine's stinger flags, the auto-play of the
// incoming scene's players, and the state notification. The live engine implements it over its
// parts (live_switcher_target.h); tests record the calls.
// Threads: any, several at once (the commands of different clients run concurrently).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/switcher.h"
#include "core/transition.h"
#include "media/media_player.h"

namespace brenic::engine::host {

class SwitcherTarget {
 public:
  // The loaded stinger: its full path and media duration in seconds.
  struct StingerMedia {
    std::string File;
    double Duration = 0;
  };
  // Reads the stinger player's published playhead without its lock (the render thread calls it
  // under the switcher's lock every tick); must stay valid for as long as the switcher keeps it.
  using PlayheadReader = std::function<media::MediaPlayer::Playhead()>;

  virtual ~SwitcherTarget() = default;

  virtual Switcher::Error SetPreview(std::string_view scene) = 0;
  virtual Switcher::Error Take(const TransitionSpec& spec, double duration_ms, Switcher::StingerProgress progress) = 0;
  virtual Switcher::Error TBar(float pos) = 0;
  virtual bool InTransition() const = 0;
  virtual void SetManualStyle(const TransitionSpec& spec) = 0;
  // Every media player the preview scene shows goes on air.
  virtual void AutoPlayIncoming() = 0;
  virtual void Raise(const std::vector<std::string>& keys) = 0;

  virtual double StingerCutMs() const = 0;
  virtual void SetStingerCutMs(double ms) = 0;
  virtual bool StingerArmed() const = 0;
  virtual void SetStingerArmed(bool armed) = 0;

  virtual bool HasStinger() const = 0;
  // None without a stinger player or a loaded file.
  virtual std::optional<StingerMedia> StingerLoaded() const = 0;
  virtual PlayheadReader StingerPlayhead() const = 0;
  // Loads without playing or looping; why the player refused the file.
  virtual std::optional<media::LoadRefusal> LoadStinger(const std::string& path) = 0;
  virtual void PlayStinger() = 0;
  virtual void EjectStinger() = 0;
  // The stinger document.
  virtual boost::json::value StingerJson() const = 0;
};

}  // namespace brenic::engine::host
