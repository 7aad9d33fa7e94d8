/*
 * Implements the feeds family over a FeedsTarget. Preview-feed start and stop act on stream
 * indices 0 ("pgm") and 1 ("pvw"); thumbnails turn on or off at a given rate; the status commands
 * and the "previewFeed" section return the target's status documents. FeedStart checks the stream
 * list, size, frame rate and bitrate against the canvas first, then EnsureFeed creates the feed,
 * and each chosen stream starts with one shared set of parameters. Stop swallows every exception
 * so one failing step does not skip the others.
 */
#include "host/commands/feeds_commands.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "host/commands/live_feeds_target.h"
#include "output/encoder/log_mask.h"
#include "platform/base/numbers.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;
using output::ffmpeg::LogMask;
using platform::Num;

// The stream names of the preview feed, by index.
std::optional<int32_t> StreamIndex(const json::value& element) {
  // Only the exact strings "pgm" and "pvw" map to an index; any other string or any non-string
  // yields none, which the callers answer with bad_request.
  if (!element.is_string()) return std::nullopt;
  const auto& name = element.get_string();
  if (name == "pgm") return 0;
  if (name == "pvw") return 1;
  return std::nullopt;
}

const json::array* StreamsArray(const json::value* data) {
  // Yields null when "streams" is absent or is not an array. FeedStop then stops both streams,
  // where FeedStart would refuse a non-array.
  if (!data || !data->is_object()) return nullptr;
  const auto* streams = data->get_object().if_contains("streams");
  return streams && streams->is_array() ? &streams->get_array() : nullptr;
}

}  // namespace

FeedsCommands::FeedsCommands(std::shared_ptr<FeedsTarget> target) : target_(std::move(target)) {}

ApiResult FeedsCommands::Handle(std::string_view type, const json::value* data) {
  if (type == "previewFeedStart") return FeedStart(data);
  if (type == "previewFeedStop") return FeedStop(data);
  if (type == "previewFeedStatus") return ApiResult::Success(target_->FeedStatus());
  if (type == "thumbsStart") return ThumbsStart(data);
  if (type == "thumbsStop") return ThumbsStop();
  if (type == "thumbsStatus") return ApiResult::Success(target_->ThumbsStatus());
  return ApiResult::Fail("unknown_type", std::string(type));
}

void FeedsCommands::Stop() noexcept {
  try {
    target_->StopThumbs();
  } catch (...) {
  }
  // Each stream is stopped in its own try, so a throw for stream 0 still lets stream 1 stop.
  for (int32_t index : {0, 1}) {
    try {
      target_->StopStream(index);
    } catch (...) {
    }
  }
}

std::optional<json::value> FeedsCommands::Section(std::string_view key) {
  if (key == "previewFeed") return json::value(target_->FeedStatus());
  return std::nullopt;
}

ApiResult FeedsCommands::FeedStart(const json::value* data) {
  // Stream 0 alone is the default. A "streams" array replaces it with duplicates dropped, so
  // ["pvw","pgm","pvw"] gives {1,0}; an empty array is refused.
  std::vector<int32_t> streams{0};
  if (data && data->is_object()) {
    if (const auto* member = data->get_object().if_contains("streams")) {
      if (!member->is_array()) return ApiResult::Fail("bad_request", kStreamsMessage);
      streams.clear();
      for (const auto& element : member->get_array()) {
        const auto index = StreamIndex(element);
        if (!index) return ApiResult::Fail("bad_request", kStreamMessage);
        if (std::find(streams.begin(), streams.end(), *index) == streams.end()) streams.push_back(*index);
      }
      if (streams.empty()) return ApiResult::Fail("bad_request", "at least one stream");
    }
  }
  const CanvasInfo canvas = target_->Canvas();
  const double canvas_fps = canvas.Fps.Value();
  const auto w = Num(data, "w");
  const auto h = Num(data, "h");
  const auto fps = Num(data, "fps");
  const auto kbps = Num(data, "kbps");
  output::FeedParams params;
  if (w.has_value() != h.has_value()) return ApiResult::Fail("bad_request", "give both w and h, or neither");
  if (w) {
    // The range is checked on the raw numbers and evenness after conversion, so w 1281 fails even
    // though it lies within the range.
    const bool inside = *w >= 160 && *w <= 1920 && *h >= 90 && *h <= 1080;
    params.W = platform::ToInt32(*w);
    params.H = platform::ToInt32(*h);
    if (!inside || params.W % 2 != 0 || params.H % 2 != 0)
      return ApiResult::Fail("out_of_range", "w 160..1920 and h 90..1080, both even");
  } else {
    // The default keeps the canvas aspect. Width is capped at 1280 and made even; height is
    // scaled, rounded half-to-even and made even. A 1920x1080 canvas gives 1280x720; a 1366x768
    // canvas gives 1280 and 719.6, which rounds to 720.
    params.W = std::min(canvas.Width, 1280) & ~1;
    const double height = static_cast<double>(params.W) * canvas.Height / canvas.Width;
    params.H = platform::RoundHalfEvenToInt32(height) & ~1;
  }
  const double whole_fps = std::floor(canvas_fps);
  // The default rate is the smaller of 30 and the canvas rate rounded down: a 60 fps canvas gives
  // 30, and a 29.97 canvas gives 29.
  params.Fps = fps ? platform::ToInt32(*fps) : platform::ToInt32(std::min(30.0, whole_fps));
  // The 0.01 slack only absorbs rounding. A requested 30 on a 29.97 canvas still fails, and the
  // message then reads "fps 1..29".
  if (params.Fps <= 0 || params.Fps > canvas_fps + 0.01)
    return ApiResult::Fail("out_of_range", "fps 1.." + platform::FormatShortest(whole_fps) + " (canvas fps)");
  params.Kbps = kbps ? platform::ToInt32(*kbps) : 3000;
  if (params.Kbps < 500 || params.Kbps > 8000) return ApiResult::Fail("out_of_range", "kbps 500..8000");
  // EnsureFeed runs only after every check has passed. Its error text goes through LogMask::Mask
  // before it reaches the client.
  try {
    target_->EnsureFeed();
  } catch (const std::exception& e) {
    return ApiResult::Fail("encoder_failed", LogMask::Mask(e.what()));
  }
  // Streams start in list order. A throw from StartStream is not caught here, so it leaves Handle.
  for (const int32_t index : streams) target_->StartStream(index, params);
  return ApiResult::Success(target_->FeedStatus());
}

ApiResult FeedsCommands::FeedStop(const json::value* data) {
  std::vector<int32_t> streams{0, 1};
  // Unlike FeedStart, duplicates are kept here, so a stream may be stopped twice; a non-array
  // "streams" is ignored and both streams stop.
  if (const auto* list = StreamsArray(data)) {
    streams.clear();
    for (const auto& element : *list) {
      const auto index = StreamIndex(element);
      if (!index) return ApiResult::Fail("bad_request", kStreamMessage);
      streams.push_back(*index);
    }
  }
  for (const int32_t index : streams) target_->StopStream(index);
  return ApiResult::Success(target_->FeedStatus());
}

ApiResult FeedsCommands::ThumbsStart(const json::value* data) {
  const double fps = Num(data, "fps").value_or(6.0);
  // The negated form also refuses NaN, since every comparison with NaN is false.
  if (!(fps >= 0.5 && fps <= 15)) return ApiResult::Fail("out_of_range", "fps 0.5..15");
  // StartThumbs returns an error text on failure, and the rate is set only after it succeeds.
  if (const auto failed = target_->StartThumbs()) return ApiResult::Fail("encoder_failed", LogMask::Mask(*failed));
  target_->SetThumbnailsPerSecond(fps);
  return ApiResult::Success(target_->ThumbsStatus());
}

ApiResult FeedsCommands::ThumbsStop() {
  // Unlike Stop, exceptions from StopThumbs are not caught here and leave Handle.
  target_->StopThumbs();
  return ApiResult::Success(target_->ThumbsStatus());
}

std::unique_ptr<CommandHandler> MakeFeedsCommands(LiveEngine& engine) {
  return std::make_unique<FeedsCommands>(std::make_shared<LiveFeedsTarget>(engine));
}

}  // namespace brenic::engine::host
