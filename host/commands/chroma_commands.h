// ChromaCommands: the "chroma" command over a ChromaTarget: the input's key on or off, its colour,
// amounts and background (none, a colour or a picture file decoded here, on the command's
// thread). Every argument check precedes the first change; "inputs" is raised whenever something
// changed, also when a later step throws. Handle from any thread (the compositor and KeyImages
// lock their own state).
#pragma once

#include <memory>
#include <string_view>

#include "host/commands/chroma_target.h"
#include "host/commands/command_handler.h"

namespace brenic::engine::host {

class LiveEngine;

class ChromaCommands final : public CommandHandler {
 public:
  // Largest side a key background is kept at.
  static constexpr int32_t kMaxPictureSide = 3840;

  explicit ChromaCommands(std::unique_ptr<ChromaTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;

 private:
  control::ApiResult Chroma(const boost::json::value* data);

  const std::unique_ptr<ChromaTarget> target_;
};

std::unique_ptr<CommandHandler> MakeChromaCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
