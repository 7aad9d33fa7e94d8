// FakeReplayTarget: a replay target that records every call that changes something, holds a real
// replay buffer on virtual time (Feed puts whole seconds of 2-s keyframe groups in it) and a
// switcher reduced to names: a successful take puts the preview on program, at once or, with
// takes_run, when the test calls FinishTake, which then tells the program-change subscriber.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "host/commands/replay_target.h"
#include "platform/base/virtual_time_source.h"

namespace brenic::engine::host {

// Each hook (on_load, on_take, on_preview, program_changed) is taken out under mu and run only
// after mu is released. A hook can therefore call back into the fake without deadlocking on the
// non-recursive mutex.
class FakeReplayTarget final : public ReplayTarget {
 public:
  // One second in VirtualTimeSource units. The clock starts at 100 s and Feed steps it by kS / 2.
  static constexpr int64_t kS = 1'000'000'000;

  // Settable state (under mu unless the test is single-threaded).
  mutable std::mutex mu;
  bool has_player = true;
  bool ffmpeg_found = true;
  std::string marks_dir;
  std::optional<std::string> load_code;
  std::optional<std::string> load_message;  // with the code: what the load said
  std::optional<std::string> player_file;
  std::optional<std::string> stop_code;
  std::optional<std::string> speed_code;
  bool stinger_file = false;
  std::optional<std::string> replay_scene = "Replay";
  std::string program = "Camera 1";
  std::string preview = "Camera 2";
  bool in_transition = false;
  std::set<std::string> scenes{"Camera 1", "Camera 2", "Replay"};
  std::optional<std::string> preview_code;
  std::optional<control::ApiResult> take_result;  // none: success
  bool takes_run = false;                          // a take stays in transition until FinishTake
  std::function<void()> on_load;                   // runs once inside the next LoadClip (a slow load)
  std::function<void()> on_take;                   // runs once at the start of the next Take
  // Runs once inside a later Preview, after it read the preview: at the call after preview_skip more.
  mutable std::function<void()> on_preview;
  // Counts down only while on_preview is set. The hook fires on the call that finds it at 0, so a
  // value of 2 runs the hook on the third Preview call.
  mutable int preview_skip = 0;
  std::vector<std::string> calls;                   // the changing calls, in order
  // Each Raise appends its keys. Raised() looks for an exact, whole-vector match.
  std::vector<std::vector<std::string>> raised;
  // Tasks queued by Post. They run only when RunPosted is called.
  std::vector<std::function<void()>> posted;
  // The last handler given to SubscribeClipEnded. The fake never calls it itself, and
  // UnsubscribeClipEnded leaves it in place.
  std::function<void()> ended;
  std::function<void()> program_changed;  // none once unsubscribed

  // Shared with the buffer that EnableReplay creates, so Feed's Advance moves the buffer's clock
  // too.
  const std::shared_ptr<platform::VirtualTimeSource> time =
      std::make_shared<platform::VirtualTimeSource>(100 * kS);
  // Null until EnableReplay and again after DisableReplay.
  std::shared_ptr<output::ffmpeg::ReplayBuffer> buffer;  // guarded by mu
  OutputClaims output_claims;

  // Whole seconds of stream: a key chunk every 2 s, a plain chunk every 0.5 s.
  void Feed(double seconds) {
    // Buffer() takes mu, so Feed must not be called while mu is held. It also needs EnableReplay
    // to have run, because Offer is called on the returned pointer.
    const auto b = Buffer();
    // Truncates to whole half-seconds. Feed(3) offers 6 chunks, and so does Feed(3.2).
    for (int i = 0; i < static_cast<int>(seconds * 2); ++i) {
      // Each chunk is 188 bytes filled with the low byte of its running index. It is a key when
      // the index divides by 4, which at four half-second steps is every 2 s. fed_ persists across
      // Feed calls, so the key cadence continues from one call to the next.
      b->Offer({std::make_shared<const std::vector<uint8_t>>(188, static_cast<uint8_t>(fed_)), fed_ % 4 == 0},
               time->Now());
      ++fed_;
      // The clock advances after the Offer, so each chunk is stamped with its own start time: 100
      // s, 100.5 s, and so on.
      time->Advance(kS / 2);
    }
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  bool Raised(const std::vector<std::string>& keys) const {
    std::lock_guard lock(mu);
    for (const auto& r : raised)
      if (r == keys) return true;
    return false;
  }
  // The queue is swapped out under the lock and run outside it. Tasks that Post again land in the
  // next RunPosted, not this one.
  void RunPosted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu);
      tasks.swap(posted);
    }
    for (auto& task : tasks) task();
  }

  bool HasPlayer() const override { return has_player; }
  std::shared_ptr<output::ffmpeg::ReplayBuffer> Buffer() const override {
    std::lock_guard lock(mu);
    return buffer;
  }
  OutputClaims::Claim LockOutputs() override { return output_claims.Settings(); }
  bool FfmpegFound() const override { return ffmpeg_found; }
  // A second call keeps the same buffer object and passes it the new length, so chunks already fed
  // stay with it.
  void EnableReplay(double seconds) override {
    std::lock_guard lock(mu);
    Record("EnableReplay " + Text(seconds));
    if (buffer) {
      buffer->SetSeconds(seconds);
    } else {
      buffer = std::make_shared<output::ffmpeg::ReplayBuffer>(seconds, output::ffmpeg::ReplayBuffer::kMaxBytes, time);
    }
  }
  void DisableReplay() override {
    std::lock_guard lock(mu);
    Record("DisableReplay");
    buffer.reset();
  }
  std::string MarksDir() const override {
    std::lock_guard lock(mu);
    return marks_dir;
  }
  // Does nothing unless a take is in transition, so a second call is a no-op. The subscriber runs
  // after mu is released.
  void FinishTake() {
    std::function<void()> changed;
    {
      std::lock_guard lock(mu);
      if (!std::exchange(in_transition, false)) return;
      std::swap(program, preview);
      changed = program_changed;
    }
    if (changed) changed();
  }

  // on_load runs before the lock and before anything is recorded, so a test can act while the load
  // is "in progress". A refused load leaves player_file as it was.
  std::optional<media::LoadRefusal> LoadClip(const std::string& file, double start, double speed) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu);
      during = std::exchange(on_load, nullptr);
    }
    if (during) during();
    std::lock_guard lock(mu);
    Record("LoadClip " + file + " " + Text(start) + " " + Text(speed));
    if (!load_code) {
      player_file = file;
      return std::nullopt;
    }
    return media::LoadRefusal{*load_code, load_message};
  }
  std::optional<std::string> PlayerFile() const override {
    std::lock_guard lock(mu);
    return player_file;
  }
  void EjectPlayer() override {
    std::lock_guard lock(mu);
    Record("EjectPlayer");
    player_file.reset();
  }
  std::optional<std::string> StopPlayer() override {
    std::lock_guard lock(mu);
    Record("StopPlayer");
    return stop_code;
  }
  std::optional<std::string> SetPlayerSpeed(double speed) override {
    std::lock_guard lock(mu);
    Record("SetPlayerSpeed " + Text(speed));
    return speed_code;
  }
  boost::json::value PlayerJson() const override { return boost::json::object{{"name", "Replay"}}; }
  // Always answers 7, whatever was subscribed before; a new handler replaces the old one.
  int SubscribeClipEnded(std::function<void()> handler) override {
    std::lock_guard lock(mu);
    ended = std::move(handler);
    return 7;
  }
  void UnsubscribeClipEnded(int id) override {
    std::lock_guard lock(mu);
    Record("UnsubscribeClipEnded " + std::to_string(id));
  }
  bool StingerHasFile() const override {
    std::lock_guard lock(mu);
    return stinger_file;
  }
  std::optional<std::string> ReplayScene() const override {
    std::lock_guard lock(mu);
    return replay_scene;
  }
  std::string Program() const override {
    std::lock_guard lock(mu);
    return program;
  }
  // The value is read before the hook runs, so this call returns the preview from before any
  // change the hook makes.
  std::string Preview() const override {
    std::string value;
    std::function<void()> after;
    {
      std::lock_guard lock(mu);
      value = preview;
      if (on_preview && preview_skip-- == 0) after = std::exchange(on_preview, nullptr);
    }
    if (after) after();
    return value;
  }
  bool InTransition() const override {
    std::lock_guard lock(mu);
    return in_transition;
  }
  bool SceneExists(const std::string& name) const override {
    std::lock_guard lock(mu);
    return scenes.count(name) > 0;
  }
  // The call is recorded either way. The preview changes only when preview_code is empty.
  std::optional<std::string> SetPreview(const std::string& scene) override {
    std::lock_guard lock(mu);
    Record("SetPreview " + scene);
    if (!preview_code) preview = scene;
    return preview_code;
  }
  // The take is recorded even when take_result refuses it; a refusal leaves program and preview
  // unchanged. An immediate swap never calls program_changed; only FinishTake does.
  control::ApiResult Take(const std::string& kind, double ms) override {
    std::function<void()> before;
    {
      std::lock_guard lock(mu);
      before = std::exchange(on_take, nullptr);
    }
    if (before) before();
    std::lock_guard lock(mu);
    Record("Take " + kind + " " + Text(ms));
    if (take_result) return *take_result;
    if (takes_run) {
      in_transition = true;
    } else {
      std::swap(program, preview);
    }
    return control::ApiResult::Success();
  }
  control::Subscription SubscribeProgramChanged(std::function<void()> handler) override {
    std::lock_guard lock(mu);
    program_changed = std::move(handler);
    // The returned closure clears whatever handler is current at the time it runs, including one
    // set by a later subscription.
    return control::Subscription([this] {
      std::lock_guard lock(mu);
      program_changed = nullptr;
    });
  }
  // Always accepts the task.
  bool Post(std::function<void()> task) override {
    std::lock_guard lock(mu);
    Record("Post");
    posted.push_back(std::move(task));
    return true;
  }
  void Raise(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu);
    raised.push_back(keys);
  }

 private:
  // std::to_string prints six decimals. Trailing zeros and then a bare dot are trimmed: 2.5 gives
  // "2.500000" then "2.5", 3 gives "3", and 0 gives "0." then "0".
  static std::string Text(double x) {
    std::string s = std::to_string(x);
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  // The caller must already hold mu.
  void Record(std::string call) { calls.push_back(std::move(call)); }

  int fed_ = 0;
};

}  // namespace brenic::engine::host
