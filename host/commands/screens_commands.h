// ScreensCommands: the output-window commands "displays", "screenOpen" and "screenClose", and the
// "screens" section of the state document.
// - At most four windows, one per display. The screens lock makes prune, the count check, the
//   replacement of a display's window, opening and adding one step, so concurrent opens never pass
//   the limit. It is held while a window opens (up to 5 s): opening a screen is a rare command.
// - A window the user closed posts the prune and the "screens" notification to the engine
//   executor: its own thread must not wait on the screens lock, which screenOpen may hold while it
//   disposes that very window. screenClose marks the windows closed at once (they leave the
//   section) and removes them on the executor.
// - Stop closes every window (the executor has stopped by then, so it runs inline).
// Threads: as CommandHandler.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/commands/command_handler.h"
#include "host/commands/screens_target.h"

namespace brenic::engine::host {

class LiveEngine;

class ScreensCommands final : public CommandHandler {
 public:
  static constexpr int kMaxScreens = 4;

  explicit ScreensCommands(std::unique_ptr<ScreensTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;
  void Stop() noexcept override;
  std::optional<boost::json::value> Section(std::string_view key) override;

  // Every window whose closed flag is not set.
  boost::json::array ScreensJson();
  static boost::json::object ScreenJson(const ScreenInfo& screen);
  static boost::json::object DisplayJson(const DisplayInfo& display);

 private:
  control::ApiResult Displays();
  control::ApiResult Open(const boost::json::value* data);
  control::ApiResult Close(const boost::json::value* data);
  // Removes every window whose closed flag is set. Under mu_.
  void Prune();
  void WindowClosed();

  std::unique_ptr<ScreensTarget> target_;
  std::mutex mu_;  // the screens lock
};

std::unique_ptr<CommandHandler> MakeScreensCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
