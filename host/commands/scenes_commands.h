// ScenesCommands: the commands that edit what the program shows: layoutAdd, sceneRemove, pip,
// title, titleStyle, card, ticker, clock, logo, ftb, adjust, cameraSet and snapshot. Each checks
// its arguments in order (codes and messages are the clients' contract), stops at the first
// failing check before anything changes, then drives its target and raises the state keys it
// changed, also when a later step fails. It owns the "pips" and "graphics" sections of the state.
// - The scene list is copied, checked and replaced under the target's scenes lock, so two
//   concurrent layoutAdd/sceneRemove never lose each other's scene.
// - cameraSet holds the slots lock from its "device in use" check to the swap, so two slots can
//   never take one device.
// - snapshot answers at once; the picture is saved later on the compositor's delivery thread,
//   which raises the "snapshot" event with {"file"} or {"file","error"}. Answers that arrive after
//   the handler is gone are dropped.
// Threads: Handle and Section from any thread, several at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "control/api_result.h"
#include "host/commands/command_handler.h"
#include "host/commands/scenes_target.h"

namespace brenic::engine::host {

class LiveEngine;

class ScenesCommands final : public CommandHandler {
 public:
  explicit ScenesCommands(std::unique_ptr<ScenesTarget> target);
  ~ScenesCommands() override;

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;
  std::optional<boost::json::value> Section(std::string_view key) override;

  ScenesTarget& Target() { return *target_; }

 private:
  struct SnapshotLife;
  using Args = const boost::json::value*;

  control::ApiResult LayoutAdd(Args args);
  control::ApiResult SceneRemove(Args args);
  control::ApiResult Pip(Args args);
  control::ApiResult Title(Args args);
  control::ApiResult TitleStyle(Args args);
  control::ApiResult Card(Args args);
  control::ApiResult Ticker(Args args);
  control::ApiResult Clock(Args args);
  control::ApiResult Logo(Args args);
  control::ApiResult Ftb(Args args);
  control::ApiResult Adjust(Args args);
  control::ApiResult CameraSet(Args args);
  control::ApiResult Snapshot(Args args);
  // Raises "graphics" and answers with the graphics document.
  control::ApiResult GraphicsChanged();

  std::unique_ptr<ScenesTarget> target_;
  std::mutex slots_mu_;  // cameraSet: the in-use check and the swap as one step
  std::shared_ptr<SnapshotLife> snapshot_life_;
};

std::unique_ptr<CommandHandler> MakeScenesCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
