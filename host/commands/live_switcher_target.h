// LiveSwitcherTarget: the switcher commands' target over the live engine's switcher, stinger
// player and stinger flags. Holds the engine by reference: made by the engine, destroyed with it.
// Threads: any, several at once.
#pragma once

#include "host/commands/switcher_target.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveSwitcherTarget final : public SwitcherTarget {
 public:
  explicit LiveSwitcherTarget(LiveEngine& engine) : engine_(engine) {}

  Switcher::Error SetPreview(std::string_view scene) override;
  Switcher::Error Take(const TransitionSpec& spec, double duration_ms, Switcher::StingerProgress progress) override;
  Switcher::Error TBar(float pos) override;
  bool InTransition() const override;
  void SetManualStyle(const TransitionSpec& spec) override;
  void AutoPlayIncoming() override;
  void Raise(const std::vector<std::string>& keys) override;
  double StingerCutMs() const override;
  void SetStingerCutMs(double ms) override;
  bool StingerArmed() const override;
  void SetStingerArmed(bool armed) override;
  bool HasStinger() const override;
  std::optional<StingerMedia> StingerLoaded() const override;
  PlayheadReader StingerPlayhead() const override;
  std::optional<media::LoadRefusal> LoadStinger(const std::string& path) override;
  void PlayStinger() override;
  void EjectStinger() override;
  boost::json::value StingerJson() const override;

 private:
  LiveEngine& engine_;
};

}  // namespace brenic::engine::host
