// FeedsCommands: the preview-feed and thumbnail commands ("previewFeedStart", "previewFeedStop",
// "previewFeedStatus", "thumbsStart", "thumbsStop", "thumbsStatus") over a FeedsTarget, and the
// "previewFeed" state section. Every argument check answers before any encoder is made or
// touched. Stop turns the thumbnails off and stops both feed streams.
// Threads: Handle from any command thread; Stop on the program's thread after the command gate
// closed. The target outlives the object.
#pragma once

#include <memory>
#include <string_view>

#include "host/commands/command_handler.h"
#include "host/commands/feeds_target.h"

namespace brenic::engine::host {

class LiveEngine;

class FeedsCommands final : public CommandHandler {
 public:
  static constexpr const char* kStreamsMessage = "streams must be [\"pgm\"] or [\"pgm\",\"pvw\"]";
  static constexpr const char* kStreamMessage = "stream must be \"pgm\" or \"pvw\"";

  explicit FeedsCommands(std::shared_ptr<FeedsTarget> target);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;
  void Stop() noexcept override;
  std::optional<boost::json::value> Section(std::string_view key) override;

 private:
  control::ApiResult FeedStart(const boost::json::value* data);
  control::ApiResult FeedStop(const boost::json::value* data);
  control::ApiResult ThumbsStart(const boost::json::value* data);
  control::ApiResult ThumbsStop();

  std::shared_ptr<FeedsTarget> target_;
};

std::unique_ptr<CommandHandler> MakeFeedsCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
