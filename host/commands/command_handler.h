// CommandHandler: the commands of one family (see command_table.h). The live engine owns one per
// family, made at its construction, and calls Handle for every command of that family that passed
// its gate; a handler checks the arguments first, then changes its subsystems, raises the state
// keys it changed and returns the result. Exceptions it does not turn into a result leave Handle
// (the control server answers "internal_error").
// Threads: Handle from any thread, several at once (commands of different clients run
// concurrently); Start once at the end of the engine's Start, Stop once or more after the engine's
// command gate closed (no Handle of a changing command runs then), and destruction, all on the
// program's thread.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "control/api_result.h"

namespace brenic::engine::host {

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;

  virtual control::ApiResult Handle(std::string_view type, const boost::json::value* data) = 0;
  // The family's start step. A part that fails to start stays absent until a command makes it.
  virtual void Start() noexcept {}
  // Takes down what the family's commands started (windows, timers, taps, temporary folders)
  // before the engine's outputs and video engine stop. Must not throw.
  virtual void Stop() noexcept {}
  // The family's section of the state document under that key, when it owns that key.
  virtual std::optional<boost::json::value> Section(std::string_view /*key*/) { return std::nullopt; }
};

}  // namespace brenic::engine::host
