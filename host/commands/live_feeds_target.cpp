/*
 * Serves the feed commands. Preview-feed calls go to the engine's EngineFeed: Get creates it,
 * while IfAny and Status never do. Thumbnails are put together here in StartThumbs. The encoder
 * sends its JPEGs into pending_. The video engine's tap feeds frames to the encoder. A repeating
 * task on the engine executor takes pending_ and raises it as "thumbs". StopThumbs takes these
 * pieces down under feed_mu_, then cancels and disposes outside the lock. Both lambdas capture the
 * engine and pending_ rather than this object.
 */
#include "host/commands/live_feeds_target.h"

#include <exception>

#include "host/engine_feed.h"
#include "host/live_engine.h"
#include "output/manager/output_manager.h"
#include "render/video_engine.h"

namespace brenic::engine::host {

namespace json = boost::json;

// Tears thumbnails down, so no tap or flush task is left running after this object is gone.
LiveFeedsTarget::~LiveFeedsTarget() { StopThumbs(); }

CanvasInfo LiveFeedsTarget::Canvas() const {
  const auto& setup = engine_.Setup();
  return {setup.Width, setup.Height, setup.Fps};
}

// Get creates the feed on first use; its result is not needed here.
void LiveFeedsTarget::EnsureFeed() { engine_.Feed().Get(); }

void LiveFeedsTarget::StartStream(int32_t index, const output::FeedParams& params) {
  engine_.Feed().Get()->Start(index, params);
}

void LiveFeedsTarget::StopStream(int32_t index) {
  if (auto feed = engine_.Feed().IfAny()) feed->Stop(index);
}

json::object LiveFeedsTarget::FeedStatus() const { return engine_.Feed().Status(); }

std::optional<std::string> LiveFeedsTarget::StartThumbs() {
  std::lock_guard lock(feed_mu_);
  // Already on: returns no error and changes nothing.
  if (const auto current = thumbs_.Load(); current && *current) return std::nullopt;
  auto& outputs = engine_.Outputs();
  std::shared_ptr<output::ThumbFeed> feed;
  try {
    // Only a failure to construct the encoder is returned as a message; Start failures below still
    // throw.
    feed = std::make_shared<output::ThumbFeed>(engine_.Device(), outputs.FfmpegPath(), *outputs.Log());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  log_ = outputs.Log();
  feed->SetPictureHandler(
      [pending = pending_](const std::string& tag, std::vector<uint8_t> jpeg) { pending->Store(tag, jpeg); });
  try {
    feed->Start();
  } catch (...) {
    feed->Dispose();  // the half-made encoder and its child go with it
    throw;
  }
  // The encoder is stored first, then the tap, then the flush timer; StopThumbs takes them down
  // under the same lock.
  thumbs_.Emplace(feed);
  engine_.Video().ThumbnailTap.Emplace(
      [feed](int32_t index, const std::string& scene, const platform::gl::GlTexture& picture) {
        feed->Tap(index, scene, picture);
      });
  LiveEngine* engine = &engine_;
  flush_ = RepeatingTask::Start(engine_.Executor(), kFlushPeriod, [engine, pending = pending_] {
    const auto pictures = pending->Take();
    // Take yields nothing when no picture arrived since the last flush, so no empty event is
    // raised.
    if (!pictures) return;
    try {
      engine->RaiseEvent("thumbs", *pictures);
    } catch (...) {
      // A subscriber's failure is its own; the next flush goes on.
    }
  });
  return std::nullopt;
}

void LiveFeedsTarget::SetThumbnailsPerSecond(double fps) { engine_.Video().ThumbnailsPerSecond.store(fps); }

void LiveFeedsTarget::StopThumbs() {
  std::shared_ptr<output::ThumbFeed> taken;
  std::shared_ptr<RepeatingTask> timer;
  {
    std::lock_guard lock(feed_mu_);
    if (const auto current = thumbs_.Load()) taken = *current;
    thumbs_.Reset();
    engine_.Video().ThumbnailTap.Reset();
    timer = std::move(flush_);
  }
  // Cancelled and disposed outside feed_mu_, so a flush or tap that is running does not wait on
  // the lock.
  if (timer) timer->Cancel();
  if (taken) taken->Dispose();
  // Cleared last, so pictures that arrived before the tap was removed are dropped, not raised
  // later.
  pending_->Clear();
}

json::object LiveFeedsTarget::ThumbsStatus() const {
  const auto slot = thumbs_.Load();
  if (!slot || !*slot) return {{"running", false}};
  const auto& feed = *slot;
  const auto error = feed->LastError();
  json::object o;
  o["running"] = feed->Running();
  o["pid"] = feed->Pid();
  o["fps"] = engine_.Video().ThumbnailsPerSecond.load();
  o["size"] = std::to_string(output::ThumbFeed::kWidth) + "x" + std::to_string(output::ThumbFeed::kHeight);
  o["tapped"] = feed->TapsDone();
  o["tapDropped"] = feed->TapsDropped();
  o["written"] = feed->Written();
  o["pictures"] = feed->Pictures();
  o["restarts"] = feed->Restarts();
  o["lastError"] = error ? json::value(*error) : json::value(nullptr);
  return o;
}

}  // namespace brenic::engine::host
