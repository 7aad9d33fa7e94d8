// FeedsTarget: what the preview-feed and thumbnail commands need of the engine: the canvas, the
// preview feed (created on first use) and its streams, and the thumbnail encoder with its tap and
// flush timer. LiveFeedsTarget implements it over the live engine; tests give a fake.
// Threads: any command thread; the implementation guards its own state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "host/commands/canvas_info.h"
#include "output/feed/feed_params.h"

namespace brenic::engine::host {

class FeedsTarget {
 public:
  virtual ~FeedsTarget() = default;

  virtual CanvasInfo Canvas() const = 0;

  // The preview feed: created on first use (throws what creating it or the output manager throws).
  virtual void EnsureFeed() = 0;
  // Starts or changes stream 0 ("pgm") or 1 ("pvw"); throws what the feed throws.
  virtual void StartStream(int32_t index, const output::FeedParams& params) = 0;
  // Stops a stream when the feed exists; never creates it.
  virtual void StopStream(int32_t index) = 0;
  // {"active", "streams"}; {"active": false, "streams": []} without a feed.
  virtual boost::json::object FeedStatus() const = 0;

  // Thumbnails on when off: encoder, tap and flush timer. Returns the message of a failure to
  // create the encoder (nothing is installed then); any other failure throws.
  virtual std::optional<std::string> StartThumbs() = 0;
  virtual void SetThumbnailsPerSecond(double fps) = 0;
  // Thumbnails off (encoder, tap, timer, pictures not yet flushed); nothing when off.
  virtual void StopThumbs() = 0;
  // {"running": false} when off, else the encoder's status.
  virtual boost::json::object ThumbsStatus() const = 0;
};

}  // namespace brenic::engine::host
