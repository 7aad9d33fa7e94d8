// QueryCommands: the read-only queries "ping", "state", "caps", "stats", "meters", "scenes",
// "inputs", "audio", "media", "outputs", "devices", "audioDevices" and "captureTargets" over a
// QueryTarget. They change nothing and raise no state key ("outputs" may create the output
// manager). The device lists answer a failure to list with "devices_failed" or "capture_failed"
// and the exception's text.
// Threads: Handle from any thread, several at once.
#pragma once

#include <memory>
#include <string_view>

#include "host/commands/command_handler.h"
#include "host/commands/query_target.h"

namespace brenic::engine::host {

class LiveEngine;

class QueryCommands final : public CommandHandler {
 public:
  explicit QueryCommands(std::shared_ptr<QueryTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;

 private:
  control::ApiResult Devices(const boost::json::value* data);
  control::ApiResult AudioDevices();
  control::ApiResult CaptureTargets();

  const std::shared_ptr<QueryTarget> target_;
};

std::unique_ptr<CommandHandler> MakeQueryCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
