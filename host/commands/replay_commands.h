// ReplayCommands: the instant replay: "replaySet", "mark", "marks", "replay", "playMark",
// "removeMark", "replayStop", "replaySpeed", the "replay" state section, and the return to the
// scene that was on air before a clip once the clip ends.
// - The settings, the pending return and the clip counter live under one replay mutex; the marks
//   list (loaded once per marks folder, newest first) under the marks mutex. Files are saved and
//   deleted outside both. Switching the buffer on or off holds the engine's output-commands lock.
// - The instant clips alternate between live-0.ts and live-1.ts in a private temporary folder,
//   made on first use and deleted by Stop.
// - The return after a clip runs on the engine executor (never on the player's thread). A return
//   asked for (by the clip's end or "replayStop") while the take towards the replay scene still
//   runs is owed: the program change that lands that take carries it out, so the program never
//   stays on a replay that has stopped.
// Threads: Handle and Section from any thread; Stop on the program's thread after the engine's
// executor drained.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "host/commands/command_handler.h"
#include "host/commands/replay_marks.h"
#include "host/commands/replay_target.h"
#include "host/commands/replay_temp_dir.h"

namespace brenic::engine::host {

class LiveEngine;

class ReplayCommands final : public CommandHandler {
 public:
  static constexpr size_t kMaxNameCodePoints = 80;
  static constexpr int kDeleteRetries = 20;

  explicit ReplayCommands(std::shared_ptr<ReplayTarget> target);
  ~ReplayCommands() override;

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;
  void Stop() noexcept override;
  std::optional<boost::json::value> Section(std::string_view key) override;

  // Back to the scene that was on air before the clip, when the replay scene is on program, no
  // transition runs and that scene still exists. While the take towards the replay scene runs, the
  // return is owed to that take's end; otherwise nothing.
  void ReplayReturn();
  // The loaded marks (loading them when the folder is new), newest first.
  std::vector<Mark> Marks();
  boost::json::object ReplayJson();

 private:
  struct EventLink;

  control::ApiResult ReplaySet(const boost::json::value* data);
  control::ApiResult MarkClip(const boost::json::value* data);
  control::ApiResult InstantReplay(const boost::json::value* data);
  control::ApiResult PlayMark(const boost::json::value* data);
  control::ApiResult RemoveMark(const boost::json::value* data);
  control::ApiResult ReplayStop();
  control::ApiResult ReplaySpeed(const boost::json::value* data);
  control::ApiResult PlayClip(const std::string& file, double offset, double speed, const boost::json::value* data);
  // On program, or a take towards it runs.
  bool ReplayOnAir() const;
  std::optional<Mark> FindMark(const std::string& id);
  void DropMark(const std::string& id);
  std::string NextClipPath();
  void OnClipEnded();
  void OnProgramChanged();
  // The return itself, once the replay scene is on program and no transition runs.
  void ReturnNow();

  const std::shared_ptr<ReplayTarget> owned_target_;
  ReplayTarget& target_;
  const std::shared_ptr<EventLink> event_link_;
  int ended_subscription_ = -1;
  control::Subscription program_subscription_;
  bool stopped_ = false;  // program thread

  mutable std::mutex mu_;  // the replay mutex
  double seconds_ = 30;          // guarded by mu_
  double mark_seconds_ = 10;     // guarded by mu_
  double default_seconds_ = 8;   // guarded by mu_
  bool auto_return_ = true;      // guarded by mu_
  std::optional<std::string> return_scene_;  // guarded by mu_
  std::optional<std::string> return_kind_;   // guarded by mu_
  double return_ms_ = 500;                   // guarded by mu_
  bool return_owed_ = false;                 // guarded by mu_; asked for while the take towards the replay ran
  bool taking_ = false;                      // guarded by mu_; a clip's take is being started
  bool clip_busy_ = false;                   // guarded by mu_; a clip is being loaded and taken to air
  int cueing_ = 0;                           // guarded by mu_; clips being loaded without a take
  uint64_t clip_counter_ = 0;                // guarded by mu_
  std::unique_ptr<ReplayTempDir> temp_dir_;  // guarded by mu_; made on first use

  std::mutex marks_mu_;
  std::optional<std::vector<Mark>> marks_;  // guarded by marks_mu_; newest first
  std::string marks_dir_;                   // guarded by marks_mu_; the folder marks_ was read from
};

std::unique_ptr<CommandHandler> MakeReplayCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
