// LiveFeedsTarget: the feed commands' target over the live engine: the engine's preview feed
// (EngineFeed) and the thumbnails, which live here: the thumbnail encoder, the video engine's
// thumbnail tap, the pictures not yet flushed and the 250 ms flush task on the engine executor
// that raises them as the "thumbs" event.
// The feed lock serialises turning thumbnails on and off; the encoder is disposed outside it and
// the tap co-owns it, so a tick inside the tap never reaches a freed encoder. A flush running
// when thumbnails go off is waited for.
// Threads: any command thread; StopThumbs also from the engine's Stop. The engine outlives it.
#pragma once

#include <memory>
#include <mutex>

#include "host/commands/feeds_target.h"
#include "host/commands/pending_thumbs.h"
#include "host/commands/repeating_task.h"
#include "output/encoder/rolling_log.h"
#include "output/feed/thumb_feed.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveFeedsTarget final : public FeedsTarget {
 public:
  static constexpr std::chrono::milliseconds kFlushPeriod{250};

  explicit LiveFeedsTarget(LiveEngine& engine) : engine_(engine) {}
  ~LiveFeedsTarget() override;

  CanvasInfo Canvas() const override;
  void EnsureFeed() override;
  void StartStream(int32_t index, const output::FeedParams& params) override;
  void StopStream(int32_t index) override;
  boost::json::object FeedStatus() const override;
  std::optional<std::string> StartThumbs() override;
  void SetThumbnailsPerSecond(double fps) override;
  void StopThumbs() override;
  boost::json::object ThumbsStatus() const override;

 private:
  LiveEngine& engine_;
  const std::shared_ptr<PendingThumbs> pending_ = std::make_shared<PendingThumbs>();
  std::mutex feed_mu_;  // the feed lock: thumbnails on and off
  std::shared_ptr<output::ffmpeg::RollingLog> log_;  // guarded by feed_mu_; the encoder writes to it
  std::shared_ptr<RepeatingTask> flush_;              // guarded by feed_mu_
  platform::SharedSlot<std::shared_ptr<output::ThumbFeed>> thumbs_;  // set under feed_mu_
};

}  // namespace brenic::engine::host
