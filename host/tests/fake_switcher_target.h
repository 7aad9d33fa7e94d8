// A switcher target over a real Switcher (scenes "A", "B", "C" on inputs 0..2) with a scripted
// stinger player; records every call that changes something, so tests can tell that a refused
// command changed nothing. Any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/layouts.h"
#include "host/commands/switcher_target.h"

namespace brenic::engine::host::testing {

// Every changing call is logged before it is forwarded, whatever the real Switcher answers. So the
// log shows attempts, not successes.
class FakeSwitcherTarget final : public SwitcherTarget {
 public:
  // Each scene is a full-frame layout of one input, A on 0 through C on 2, and the switcher runs
  // at 30/1 fps.
  FakeSwitcherTarget()
      : switcher_(SceneList{std::make_shared<const Scene>(Layouts::Full("A", 0)),
                            std::make_shared<const Scene>(Layouts::Full("B", 1)),
                            std::make_shared<const Scene>(Layouts::Full("C", 2))},
                  Rational{30, 1}) {}

  // Scripted stinger player.
  bool has_stinger = true;
  std::optional<StingerMedia> stinger_media;
  std::optional<std::string> load_code;     // what LoadStinger answers
  std::optional<std::string> load_message;  // with the code: what the load said
  // Read by the StingerPlayhead closure on every call, so a test can move the playhead from any
  // thread.
  std::atomic<double> position{0};
  std::atomic<bool> ended{false};
  // Counts PlayStinger calls.
  std::atomic<uint64_t> plays{0};

  // Progress is a copy, taken before the original is moved into the Switcher, so a test can
  // inspect it afterwards.
  struct TakeCall {
    TransitionSpec Spec;
    double Ms = 0;
    Switcher::StingerProgress Progress;
  };

  Switcher& Real() { return switcher_; }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::vector<std::string>> Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  std::vector<TakeCall> Takes() const {
    std::lock_guard lock(mu_);
    return takes_;
  }
  // Empties only the logs. Switcher state, cut time and armed state stay as they are.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    raised_.clear();
    takes_.clear();
  }

  Switcher::Error SetPreview(std::string_view scene) override {
    Log("SetPreview " + std::string(scene));
    return switcher_.SetPreview(scene);
  }
  // The call line and the TakeCall are pushed under one lock, so the two logs stay in step.
  Switcher::Error Take(const TransitionSpec& spec, double duration_ms, Switcher::StingerProgress progress) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("Take " + spec.Id());
      takes_.push_back({spec, duration_ms, progress});
    }
    return switcher_.Take(spec, duration_ms, std::move(progress));
  }
  Switcher::Error TBar(float pos) override {
    Log("TBar " + std::to_string(pos));
    return switcher_.TBar(pos);
  }
  bool InTransition() const override { return switcher_.InTransition(); }
  void SetManualStyle(const TransitionSpec& spec) override {
    Log("SetManualStyle " + spec.Id());
    switcher_.SetManualStyle(spec);
  }
  // Only logged; nothing plays.
  void AutoPlayIncoming() override { Log("AutoPlayIncoming"); }
  void Raise(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    raised_.push_back(keys);
  }
  // Starts at 500 ms.
  double StingerCutMs() const override { return cut_ms_.load(); }
  void SetStingerCutMs(double ms) override {
    Log("SetStingerCutMs " + std::to_string(ms));
    cut_ms_.store(ms);
  }
  bool StingerArmed() const override { return armed_.load(); }
  void SetStingerArmed(bool armed) override {
    Log(armed ? "Arm" : "Disarm");
    armed_.store(armed);
  }
  bool HasStinger() const override { return has_stinger; }
  std::optional<StingerMedia> StingerLoaded() const override { return stinger_media; }
  // The closure captures this and reads the atomics on each call. It sees later changes, and it
  // must not outlive the fake.
  PlayheadReader StingerPlayhead() const override {
    return [this] { return media::MediaPlayer::Playhead{position.load(), ended.load(), plays.load()}; };
  }
  // A successful load does not set stinger_media; StingerLoaded keeps answering whatever the test
  // set.
  std::optional<media::LoadRefusal> LoadStinger(const std::string& path) override {
    Log("LoadStinger " + path);
    if (!load_code) return std::nullopt;
    return media::LoadRefusal{*load_code, load_message};
  }
  void PlayStinger() override {
    Log("PlayStinger");
    ++plays;
  }
  void EjectStinger() override { Log("EjectStinger"); }
  boost::json::value StingerJson() const override { return boost::json::object{{"cutMs", cut_ms_.load()}}; }

 private:
  void Log(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  Switcher switcher_;
  std::atomic<double> cut_ms_{500};
  std::atomic<bool> armed_{false};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;               // guarded by mu_
  std::vector<std::vector<std::string>> raised_;  // guarded by mu_
  std::vector<TakeCall> takes_;                   // guarded by mu_
};

}  // namespace brenic::engine::host::testing
