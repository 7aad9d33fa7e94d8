// LiveReplayTarget: the replay commands' view of the live engine: the output manager's replay
// buffer under the engine's output-commands lock, the replay and stinger players of the setup,
// the switcher, "take" through the engine's own dispatch, and the engine executor.
// Threads: as ReplayTarget. Lives as long as the live engine's replay handler.
#pragma once

#include "host/commands/replay_target.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveReplayTarget final : public ReplayTarget {
 public:
  explicit LiveReplayTarget(LiveEngine& engine) : engine_(engine) {}

  bool HasPlayer() const override;
  std::shared_ptr<output::ffmpeg::ReplayBuffer> Buffer() const override;
  OutputClaims::Claim LockOutputs() override;
  bool FfmpegFound() const override;
  void EnableReplay(double seconds) override;
  void DisableReplay() override;
  std::string MarksDir() const override;
  std::optional<media::LoadRefusal> LoadClip(const std::string& file, double start, double speed) override;
  std::optional<std::string> PlayerFile() const override;
  void EjectPlayer() override;
  std::optional<std::string> StopPlayer() override;
  std::optional<std::string> SetPlayerSpeed(double speed) override;
  boost::json::value PlayerJson() const override;
  int SubscribeClipEnded(std::function<void()> handler) override;
  void UnsubscribeClipEnded(int id) override;
  bool StingerHasFile() const override;
  std::optional<std::string> ReplayScene() const override;
  std::string Program() const override;
  std::string Preview() const override;
  bool InTransition() const override;
  bool SceneExists(const std::string& name) const override;
  std::optional<std::string> SetPreview(const std::string& scene) override;
  control::ApiResult Take(const std::string& kind, double ms) override;
  control::Subscription SubscribeProgramChanged(std::function<void()> handler) override;
  bool Post(std::function<void()> task) override;
  void Raise(const std::vector<std::string>& keys) override;

 private:
  LiveEngine& engine_;
};

}  // namespace brenic::engine::host
