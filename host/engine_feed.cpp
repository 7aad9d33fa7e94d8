/*
 * Creates the preview feed lazily and publishes it in a shared slot that readers load without the
 * lock. Get first looks without the lock, then looks again under it, so two racing callers build
 * only one feed. The status and configuration documents and StopStreams only look and never
 * create. Dispose detaches the video taps before disposing the feed.
 */
#include "host/engine_feed.h"

#include <boost/json/array.hpp>

#include "host/live_engine.h"
#include "output/manager/output_manager.h"
#include "render/compositor.h"
#include "render/video_engine.h"

namespace brenic::engine::host {

namespace json = boost::json;

EngineFeed::~EngineFeed() { Dispose(); }

std::shared_ptr<output::PreviewFeed> EngineFeed::IfAny() const {
  const auto slot = feed_.Load();
  return slot ? *slot : nullptr;
}

std::shared_ptr<output::PreviewFeed> EngineFeed::Get() {
  if (auto feed = IfAny()) return feed;
  std::lock_guard lock(mu_);
  // Another caller may have created and published the feed between the first look and taking the
  // lock.
  if (auto feed = IfAny()) return feed;
  auto& outputs = engine_.Outputs();
  LiveEngine* engine = &engine_;
  auto log = outputs.Log();
  auto feed = std::make_shared<output::PreviewFeed>(
      engine_.Device(), outputs.FfmpegPath(), [engine] { return engine->Outputs().Probed(); },
      [engine] { return engine->VideoSettings(); }, *log);
  const auto& setup = engine_.Setup();
  feed->SetEngineFps(setup.Fps.Value());
  feed->SetProgramSize(setup.Width, setup.Height);
  feed->SetPreviewSize(engine_.Compositor().PreviewWidth(), engine_.Compositor().PreviewHeight());
  feed->SetFrameHandler([engine](int32_t stream, std::shared_ptr<const std::vector<uint8_t>> packet, bool key) {
    engine->RaiseFeedFrame(stream, std::move(packet), key);
  });
  // The feed's host keeps its handlers: a strong link back would keep the feed alive forever.
  std::weak_ptr<output::PreviewFeed> weak = feed;
  feed->SetConfigChangedHandler([engine, weak] {
    // Once the feed is gone, a late configuration change is dropped without an event.
    const auto live = weak.lock();
    if (!live) return;
    engine->RaiseEvent("previewFeed", live->Config());
    engine->Raise({"previewFeed"});
  });
  feed->SetPreviewActive([engine](bool active) { engine->Video().PreviewWanted.store(active); });
  auto& video = engine_.Video();
  // Each tap co-owns the feed: the program texture from FeedTap goes to stream 0, the preview
  // texture from PreviewTap to stream 1.
  video.FeedTap.Emplace([feed](const platform::gl::GlTexture& texture, int64_t due) { feed->Tap(0, texture, due); });
  video.PreviewTap.Emplace([feed](const platform::gl::GlTexture& texture, int64_t due) { feed->Tap(1, texture, due); });
  log_ = std::move(log);
  // Published last, after every handler and tap is set, so a caller that sees the feed through
  // IfAny sees it fully wired.
  feed_.Emplace(feed);
  return feed;
}

json::object EngineFeed::Status() const {
  if (auto feed = IfAny()) return feed->Status();
  return {{"active", false}, {"streams", json::array()}};
}

json::object EngineFeed::Config() const {
  if (auto feed = IfAny()) return feed->Config();
  return {{"streams", json::array()}};
}

void EngineFeed::StopStreams() {
  if (auto feed = IfAny()) {
    feed->Stop(0);
    feed->Stop(1);
  }
}

void EngineFeed::Dispose() {
  auto feed = IfAny();
  if (!feed) return;
  // The taps are reset before feed->Dispose so no further video tick reaches a disposed feed. The
  // feed stays in the slot, so a second Dispose resets the taps and disposes it again.
  engine_.Video().FeedTap.Reset();
  engine_.Video().PreviewTap.Reset();
  feed->Dispose();
}

}  // namespace brenic::engine::host
