// SwitcherCommands: the commands "preview", "take", "tbar", "tbarEnd", "stingerSet" and
// "stingerClear" over a SwitcherTarget. Every argument is checked before the first change; the
// state keys a command changed are raised also when a later step fails.
// Threads: Handle from any thread, several at once; the target keeps its own consistency.
#pragma once

#include <memory>
#include <string_view>

#include "host/commands/command_handler.h"
#include "host/commands/switcher_target.h"

namespace brenic::engine::host {

class LiveEngine;

class SwitcherCommands final : public CommandHandler {
 public:
  explicit SwitcherCommands(std::shared_ptr<SwitcherTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;

  // The stinger take's progress: 1 once the play the take started has ended, else its position
  // over the duration; 0 until that play has begun (plays_before: the count before the take).
  static float StingerProgress(const media::MediaPlayer::Playhead& playhead, uint64_t plays_before, double duration);

 private:
  control::ApiResult Preview(const boost::json::value* data);
  control::ApiResult Take(const boost::json::value* data);
  control::ApiResult TakeStinger(TransitionSpec spec);
  control::ApiResult TBar(const boost::json::value* data);
  control::ApiResult TBarEnd(const boost::json::value* data);
  control::ApiResult StingerSet(const boost::json::value* data);
  control::ApiResult StingerClear();
  control::ApiResult FromCode(const Switcher::Error& code, const std::vector<std::string>& keys);

  const std::shared_ptr<SwitcherTarget> target_;
};

std::unique_ptr<CommandHandler> MakeSwitcherCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
