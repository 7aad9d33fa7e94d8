// Scripted encoder runs for the output manager tests: each run takes the next step of a shared
// script (fail at once with a text, throw while being made, run a given virtual time, or run
// until stopped) and records the setup it was made with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/manager/encoder_run.h"

namespace brenic::engine::output::ffmpeg::test_runs {

struct Step {
  // UntilStopped also ends, unasked, on Script::EndLive.
  enum Kind { FailAtOnce, ThrowOnMake, RunFor, UntilStopped } kind = UntilStopped;
  std::string error;        // FailAtOnce: the run's error; ThrowOnMake: the exception text
  int64_t virtual_ms = 0;   // RunFor: how long the run lasts on the virtual clock
  int64_t output_bytes = 0;
  double tap_ms = 0;
  int stop_delay_ms = 0;    // a Stop ends the run only after this much real time
};

class Script {
 public:
  explicit Script(std::deque<Step> steps) : steps_(std::move(steps)) {}

  std::atomic<int64_t> now_ms{1000000};
  std::vector<EncoderSessionSetup> setups;  // guarded by mu
  std::mutex mu;

  EncoderRunFactory Factory();
  int Made() {
    std::lock_guard lock(mu);
    return static_cast<int>(setups.size());
  }
  int Live() const { return live_.load(); }
  // Ends the live UntilStopped run as if the encoder had died.
  void EndLive();
  int MostLive() const { return most_live_.load(); }

 private:
  friend class ScriptedRun;
  std::deque<Step> steps_;  // guarded by mu
  std::vector<class ScriptedRun*> running_;  // guarded by mu
  std::atomic<int> live_{0};
  std::atomic<int> most_live_{0};
};

class ScriptedRun final : public IEncoderRun {
 public:
  ScriptedRun(Script& script, Step step) : script_(script), step_(std::move(step)) {}
  bool Run() override {
    const int live = script_.live_.fetch_add(1) + 1;
    int most = script_.most_live_.load();
    while (live > most && !script_.most_live_.compare_exchange_weak(most, live)) {
    }
    bool requested = false;
    if (step_.kind == Step::RunFor) script_.now_ms.fetch_add(step_.virtual_ms);
    if (step_.kind == Step::UntilStopped) {
      {
        std::lock_guard lock(script_.mu);
        script_.running_.push_back(this);
      }
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || ended_; });
        requested = stopped_;
      }
      if (requested && step_.stop_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step_.stop_delay_ms));
      std::lock_guard lock(script_.mu);
      std::erase(script_.running_, this);
    }
    script_.live_.fetch_sub(1);
    return requested;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::string> Error() const override {
    return step_.error.empty() ? std::nullopt : std::optional<std::string>(step_.error);
  }
  int64_t OutputBytes() const override { return step_.output_bytes; }
  double TapMsAvg() const override { return step_.tap_ms; }
  double ReadbackMsAvg() const override { return step_.tap_ms * 3; }

 private:
  Script& script_;
  const Step step_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool ended_ = false;    // guarded by mu_
};

inline void Script::EndLive() {
  std::lock_guard lock(mu);
  for (auto* run : running_) run->End();
}

inline EncoderRunFactory Script::Factory() {
  return [this](const EncoderSessionSetup& setup) -> std::shared_ptr<IEncoderRun> {
    Step step;
    {
      std::lock_guard lock(mu);
      setups.push_back(setup);
      if (!steps_.empty()) {
        step = steps_.front();
        steps_.pop_front();
      }
    }
    if (step.kind == Step::ThrowOnMake) throw std::runtime_error(step.error);
    return std::make_shared<ScriptedRun>(*this, step);
  };
}

}  // namespace brenic::engine::output::ffmpeg::test_runs
