// ReplayTarget: what the instant-replay commands need from the engine, and nothing more: the replay
// buffer of the output manager and its wiring, the replay player, the switcher, the "take"
// command, the engine executor and the state notification. The live engine's implementation is
// LiveReplayTarget; tests record the calls with a fake.
// Threads: every member from any thread (command threads, the engine executor), several at once.
// LockOutputs claims the settings among the engine's output commands (OutputClaims): EnableReplay
// and DisableReplay are called only while that claim is held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "control/api_result.h"
#include "control/subscription.h"
#include "host/commands/output_claims.h"
#include "media/load_refusal.h"
#include "output/encoder/replay_buffer.h"

namespace brenic::engine::host {

class ReplayTarget {
 public:
  virtual ~ReplayTarget() = default;

  // A replay player exists.
  virtual bool HasPlayer() const = 0;

  // The output manager's replay buffer; null while the replay is off.
  virtual std::shared_ptr<output::ffmpeg::ReplayBuffer> Buffer() const = 0;
  virtual OutputClaims::Claim LockOutputs() = 0;
  // An ffmpeg executable can be found.
  virtual bool FfmpegFound() const = 0;
  // Creates the output manager when needed, then enables or resizes the buffer and makes sure the
  // shared encoder runs. Throws what the output manager throws.
  virtual void EnableReplay(double seconds) = 0;
  // Drops the buffer and stops the shared encoder when nothing else needs it (no output manager:
  // nothing).
  virtual void DisableReplay() = 0;
  // The folder of the mark files: the recordings folder's "Replays".
  virtual std::string MarksDir() const = 0;

  // The replay player. Codes as the media player returns them; a load says why it refused.
  virtual std::optional<media::LoadRefusal> LoadClip(const std::string& file, double start, double speed) = 0;
  virtual std::optional<std::string> PlayerFile() const = 0;
  virtual void EjectPlayer() = 0;
  virtual std::optional<std::string> StopPlayer() = 0;
  virtual std::optional<std::string> SetPlayerSpeed(double speed) = 0;
  virtual boost::json::value PlayerJson() const = 0;
  // Called once the clip the player plays reaches its end; returns the subscription's id.
  virtual int SubscribeClipEnded(std::function<void()> handler) = 0;
  virtual void UnsubscribeClipEnded(int id) = 0;
  virtual bool StingerHasFile() const = 0;

  // The first scene with exactly one layer that shows the replay player, if any.
  virtual std::optional<std::string> ReplayScene() const = 0;
  virtual std::string Program() const = 0;
  virtual std::string Preview() const = 0;
  virtual bool InTransition() const = 0;
  virtual bool SceneExists(const std::string& name) const = 0;
  // The switcher's code, or none.
  virtual std::optional<std::string> SetPreview(const std::string& scene) = 0;
  // The "take" command with {"kind", "ms"}, through the engine's dispatch.
  virtual control::ApiResult Take(const std::string& kind, double ms) = 0;
  // Called after every change of the program scene (a take has landed), on a thread of the
  // engine's that must not be held up; until the subscription is reset.
  virtual control::Subscription SubscribeProgramChanged(std::function<void()> handler) = 0;

  // Runs the task on the engine executor; false once the engine stops.
  virtual bool Post(std::function<void()> task) = 0;
  virtual void Raise(const std::vector<std::string>& keys) = 0;
};

}  // namespace brenic::engine::host
