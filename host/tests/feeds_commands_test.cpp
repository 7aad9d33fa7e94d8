// The preview-feed and thumbnail commands against a fake target: the validation table answered
// before any encoder is made (both quoted messages byte-exact), the default stream parameters
// from the canvas, and the pictures waiting for the next flush.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "host/commands/feeds_commands.h"
#include "host/commands/pending_thumbs.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;

// Each call is recorded before it can fail, so a failing EnsureFeed or StartThumbs still appears
// in calls.
class FakeFeedsTarget final : public FeedsTarget {
 public:
  CanvasInfo Canvas() const override { return canvas; }
  void EnsureFeed() override {
    calls.push_back("EnsureFeed");
    if (feed_error) throw std::runtime_error(*feed_error);
    feed = true;
  }
  // Recorded as "Start index WxH/fps/kbps", for example "Start 0 1280x720/30/3000".
  void StartStream(int32_t index, const output::FeedParams& p) override {
    calls.push_back("Start " + std::to_string(index) + " " + std::to_string(p.W) + "x" + std::to_string(p.H) + "/" +
                    std::to_string(p.Fps) + "/" + std::to_string(p.Kbps));
  }
  void StopStream(int32_t index) override { calls.push_back("Stop " + std::to_string(index)); }
  // active follows EnsureFeed only; StopStream never clears it, and streams is always empty.
  json::object FeedStatus() const override { return {{"active", feed}, {"streams", json::array()}}; }
  std::optional<std::string> StartThumbs() override {
    calls.push_back("StartThumbs");
    if (thumbs_error) return thumbs_error;
    thumbs = true;
    return std::nullopt;
  }
  void SetThumbnailsPerSecond(double value) override {
    calls.push_back("Fps");
    fps = value;
  }
  void StopThumbs() override {
    calls.push_back("StopThumbs");
    thumbs = false;
  }
  json::object ThumbsStatus() const override {
    if (!thumbs) return {{"running", false}};
    return {{"running", true}, {"fps", fps}};
  }

  CanvasInfo canvas{1920, 1080, Rational{30, 1}};
  bool feed = false;
  bool thumbs = false;
  // The rate before any SetThumbnailsPerSecond call.
  double fps = 6;
  std::optional<std::string> feed_error, thumbs_error;
  Strings calls;
};

struct FeedsFixture {
  std::shared_ptr<FakeFeedsTarget> target = std::make_shared<FakeFeedsTarget>();
  FeedsCommands commands{target};

  // Without data the handler gets a null body; otherwise it gets the parsed value, whatever its
  // JSON type.
  control::ApiResult Run(std::string_view type, const char* data = nullptr) {
    if (!data) return commands.Handle(type, nullptr);
    const json::value value = json::parse(data);
    return commands.Handle(type, &value);
  }
};

TEST(FeedsCommandsTest, ValidationAnswersBeforeAnyEncoder) {
  struct Row {
    const char* Type;
    const char* Data;
    Rational Fps;
    std::string Code;
    std::string Message;
  };
  const Rational r30{30, 1};
  const std::string streams = R"(streams must be ["pgm"] or ["pgm","pvw"])";
  const std::string stream = R"(stream must be "pgm" or "pvw")";
  // A streams value that is not an array gets the plural message, while a bad element gets the
  // singular one. The 30000/1001 canvas caps fps at 29. The 1e400 rows check numbers beyond the
  // range of a double.
  const std::vector<Row> rows = {
      {"previewFeedStart", R"({"streams":"pgm"})", r30, "bad_request", streams},
      {"previewFeedStart", R"({"streams":{"0":"pgm"}})", r30, "bad_request", streams},
      {"previewFeedStart", R"({"streams":["PGM"]})", r30, "bad_request", stream},
      {"previewFeedStart", R"({"streams":["pgm",1]})", r30, "bad_request", stream},
      {"previewFeedStart", R"({"streams":[]})", r30, "bad_request", "at least one stream"},
      {"previewFeedStart", R"({"w":640})", r30, "bad_request", "give both w and h, or neither"},
      {"previewFeedStart", R"({"h":360})", r30, "bad_request", "give both w and h, or neither"},
      {"previewFeedStart", R"({"w":641,"h":360})", r30, "out_of_range", "w 160..1920 and h 90..1080, both even"},
      {"previewFeedStart", R"({"w":158,"h":90})", r30, "out_of_range", "w 160..1920 and h 90..1080, both even"},
      {"previewFeedStart", R"({"w":1920,"h":1080.5})", r30, "out_of_range", "w 160..1920 and h 90..1080, both even"},
      {"previewFeedStart", R"({"w":1e400,"h":360})", r30, "out_of_range", "w 160..1920 and h 90..1080, both even"},
      {"previewFeedStart", R"({"fps":0.9})", r30, "out_of_range", "fps 1..30 (canvas fps)"},
      {"previewFeedStart", R"({"fps":31})", r30, "out_of_range", "fps 1..30 (canvas fps)"},
      {"previewFeedStart", R"({"fps":30})", Rational{30000, 1001}, "out_of_range", "fps 1..29 (canvas fps)"},
      {"previewFeedStart", R"({"fps":1e400})", r30, "out_of_range", "fps 1..30 (canvas fps)"},
      {"previewFeedStart", R"({"kbps":499})", r30, "out_of_range", "kbps 500..8000"},
      {"previewFeedStart", R"({"kbps":8001})", r30, "out_of_range", "kbps 500..8000"},
      {"previewFeedStop", R"({"streams":["pgm","Pvw"]})", r30, "bad_request", stream},
      {"previewFeedStop", R"({"streams":[null]})", r30, "bad_request", stream},
      {"thumbsStart", R"({"fps":0.4})", r30, "out_of_range", "fps 0.5..15"},
      {"thumbsStart", R"({"fps":16})", r30, "out_of_range", "fps 0.5..15"},
      {"thumbsStart", R"({"fps":1e400})", r30, "out_of_range", "fps 0.5..15"},
      {"thumbsStart", R"({"fps":-1e400})", r30, "out_of_range", "fps 0.5..15"},
  };
  for (const auto& row : rows) {
    // A fresh fixture per row, so calls and canvas never carry over between rows.
    FeedsFixture f;
    f.target->canvas.Fps = row.Fps;
    const auto result = f.Run(row.Type, row.Data);
    EXPECT_FALSE(result.Ok) << row.Data;
    EXPECT_EQ(result.Code, row.Code) << row.Data;
    EXPECT_EQ(result.Message, row.Message) << row.Data;
    // No call at all proves that validation answered before EnsureFeed could create anything.
    EXPECT_EQ(f.target->calls, Strings{}) << row.Data;
  }
}

// The default size is 1280x720 unless the canvas is smaller, in which case the canvas size is
// kept. fps is the canvas rate capped at 30, so 60 gives 30 and 30000/1001 gives 29, and kbps is
// 3000. Given numbers are truncated, so 640.9, 15.7 and 800.5 become 640, 15 and 800. A duplicate
// pgm starts once, pgm uses index 0 and pvw index 1, and a non-object body counts as no body.
TEST(FeedsCommandsTest, DefaultsFollowTheCanvas) {
  struct Row {
    CanvasInfo Canvas;
    const char* Data;
    Strings Calls;
  };
  const std::vector<Row> rows = {
      {{1920, 1080, {30, 1}}, nullptr, {"EnsureFeed", "Start 0 1280x720/30/3000"}},
      {{1920, 1080, {30000, 1001}}, nullptr, {"EnsureFeed", "Start 0 1280x720/29/3000"}},
      {{720, 576, {25, 1}}, nullptr, {"EnsureFeed", "Start 0 720x576/25/3000"}},
      {{1280, 720, {60, 1}}, nullptr, {"EnsureFeed", "Start 0 1280x720/30/3000"}},
      // 1000 x 563 canvas: 563 is odd, the default height goes down to even.
      {{1000, 563, {30, 1}}, nullptr, {"EnsureFeed", "Start 0 1000x562/30/3000"}},
      {{1920, 1080, {30, 1}}, R"({"streams":["pgm","pgm","pvw"],"w":640.9,"h":360,"fps":15.7,"kbps":800.5})",
       {"EnsureFeed", "Start 0 640x360/15/800", "Start 1 640x360/15/800"}},
      {{1920, 1080, {30, 1}}, R"({"streams":["pvw"]})", {"EnsureFeed", "Start 1 1280x720/30/3000"}},
      {{1920, 1080, {30, 1}}, R"("not an object")", {"EnsureFeed", "Start 0 1280x720/30/3000"}},
  };
  for (const auto& row : rows) {
    FeedsFixture f;
    f.target->canvas = row.Canvas;
    const auto result = f.Run("previewFeedStart", row.Data);
    EXPECT_TRUE(result.Ok) << result.Message.value_or("");
    EXPECT_EQ(f.target->calls, row.Calls);
  }
}

// The two examples show how the message is masked: the trailing path segment here and the token
// value in the thumbnails case both become ****.
TEST(FeedsCommandsTest, FeedCreationFailureIsMaskedAndStopNeverCreates) {
  FeedsFixture f;
  f.target->feed_error = "cannot open rtmp://h/app/SECRET";
  const auto result = f.Run("previewFeedStart");
  EXPECT_EQ(result.Code, "encoder_failed");
  EXPECT_EQ(result.Message, "cannot open rtmp://h/app/****");
  EXPECT_EQ(f.target->calls, Strings{"EnsureFeed"});

  // Stop never calls EnsureFeed. With no body or a non-array it stops both streams, a duplicate is
  // stopped twice, and an empty array stops nothing.
  FeedsFixture g;
  const auto stopped = g.Run("previewFeedStop");
  ASSERT_TRUE(stopped.Ok);
  EXPECT_EQ(json::serialize(*stopped.Data), R"({"active":false,"streams":[]})");
  EXPECT_EQ(g.target->calls, (Strings{"Stop 0", "Stop 1"}));
  g.target->calls.clear();
  EXPECT_TRUE(g.Run("previewFeedStop", R"({"streams":["pvw","pvw"]})").Ok);
  EXPECT_EQ(g.target->calls, (Strings{"Stop 1", "Stop 1"}));
  g.target->calls.clear();
  EXPECT_TRUE(g.Run("previewFeedStop", R"({"streams":[]})").Ok);
  EXPECT_TRUE(g.Run("previewFeedStop", R"({"streams":"pgm"})").Ok);  // not an array: both
  EXPECT_EQ(g.target->calls, (Strings{"Stop 0", "Stop 1"}));
  EXPECT_EQ(json::serialize(*g.commands.Section("previewFeed")), R"({"active":false,"streams":[]})");
  // Section answers only for names this command set owns; here previewFeed does and rec does not.
  EXPECT_FALSE(g.commands.Section("rec").has_value());
}

// Fps is recorded on every successful start, yet after the first start without fps the rate is
// still the default 6.
TEST(FeedsCommandsTest, ThumbsStartOnlyChangesTheRateTheSecondTime) {
  FeedsFixture f;
  const auto first = f.Run("thumbsStart");
  ASSERT_TRUE(first.Ok);
  EXPECT_EQ(f.target->fps, 6);
  const auto second = f.Run("thumbsStart", R"({"fps":2})");
  ASSERT_TRUE(second.Ok);
  EXPECT_EQ(second.Data->as_object().at("fps").as_double(), 2);
  EXPECT_TRUE(f.Run("thumbsStart", R"({"fps":15})").Ok);
  EXPECT_EQ(f.target->calls, (Strings{"StartThumbs", "Fps", "StartThumbs", "Fps", "StartThumbs", "Fps"}));
  // Stopping twice succeeds both times and reports running false each time.
  for (int i = 0; i < 2; ++i) {
    const auto stopped = f.Run("thumbsStop");
    ASSERT_TRUE(stopped.Ok);
    EXPECT_EQ(json::serialize(*stopped.Data), R"({"running":false})");
  }

  FeedsFixture g;
  g.target->thumbs_error = "token=abc no buffers";
  const auto failed = g.Run("thumbsStart", R"({"fps":3})");
  EXPECT_EQ(failed.Code, "encoder_failed");
  EXPECT_EQ(failed.Message, "token=**** no buffers");
  // A failed start records only StartThumbs, so the rate of 3 is never set.
  EXPECT_EQ(g.target->calls, Strings{"StartThumbs"});  // the rate is left alone
}

// Order is thumbnails first, then stream 0, then stream 1.
TEST(FeedsCommandsTest, StopTurnsThumbnailsAndBothStreamsOff) {
  FeedsFixture f;
  f.commands.Stop();
  EXPECT_EQ(f.target->calls, (Strings{"StopThumbs", "Stop 0", "Stop 1"}));
}

// Take returns the base64 of the newest bytes for each scene and empties the store. Scene B keeps
// its first place though its value, c, was stored last. Clear drops everything without returning
// it.
TEST(PendingThumbsTest, NewestPictureOfEachSceneInFirstStoredOrder) {
  PendingThumbs pending;
  EXPECT_FALSE(pending.Take().has_value());
  const std::vector<uint8_t> a{0xFF, 0xD8, 0xFF}, b{1, 2}, c{3};
  pending.Store("Scene B", a);
  pending.Store("Scene A", b);
  pending.Store("Scene B", c);  // replaces, keeps its place
  const auto taken = pending.Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(json::serialize(*taken), R"({"Scene B":"Aw==","Scene A":"AQI="})");
  EXPECT_FALSE(pending.Take().has_value());
  pending.Store("Scene A", a);
  pending.Clear();
  EXPECT_FALSE(pending.Take().has_value());
}

}  // namespace
}  // namespace brenic::engine::host
