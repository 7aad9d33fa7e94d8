// EngineFeed: the live engine's preview feed (program and preview H.264 streams for control
// clients), created on first use after the output manager (whose ffmpeg, encoder probe and log it
// uses) and kept for the engine's life; commands only start and stop its streams. Creation wires
// it: packets to the engine's feed-frame notification, configuration changes to the "previewFeed"
// event and state key, the preview stream's demand to the video engine's PreviewWanted, and the
// video engine's FeedTap and PreviewTap to streams 0 and 1. The taps co-own the feed, so a tick
// still inside one never reaches a freed feed.
// Threads: Get, StopStreams, the documents from any thread (creation under the feed lock);
// Dispose on the program's thread at the engine's disposal, before the GPU device goes.
#pragma once

#include <memory>
#include <mutex>

#include <boost/json/object.hpp>

#include "output/encoder/rolling_log.h"
#include "output/feed/preview_feed.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine::host {

class LiveEngine;

class EngineFeed {
 public:
  explicit EngineFeed(LiveEngine& engine) : engine_(engine) {}
  ~EngineFeed();
  EngineFeed(const EngineFeed&) = delete;
  EngineFeed& operator=(const EngineFeed&) = delete;

  // Throws what creating the output manager or the feed throws (nothing is kept then).
  std::shared_ptr<output::PreviewFeed> Get();
  // Null until Get created it.
  std::shared_ptr<output::PreviewFeed> IfAny() const;
  // {"active", "streams"}; {"active": false, "streams": []} before the feed exists.
  boost::json::object Status() const;
  // {"streams"}; {"streams": []} before the feed exists.
  boost::json::object Config() const;
  // Streams 0 and 1 off (nothing before the feed exists).
  void StopStreams();
  // Taps cleared, streams stopped; repeatable.
  void Dispose();

 private:
  LiveEngine& engine_;
  std::mutex mu_;  // the feed lock: creation
  std::shared_ptr<output::ffmpeg::RollingLog> log_;  // guarded by mu_; outlives the feed's streams
  platform::SharedSlot<std::shared_ptr<output::PreviewFeed>> feed_;
};

}  // namespace brenic::engine::host
