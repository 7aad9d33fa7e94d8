// A browser as the feed's client: headless Chromium, driven over its DevTools pipe, opens the
// client page by file:// URL; the page starts the streams nobody has started, subscribes and draws
// every packet on its canvases with WebCodecs. The packets are real: the synthetic sources' bars
// with their frame code, through ffmpeg with the feed's own arguments, the FLV splitter and the
// packet packer. In test mode the page reports the frame code it reads back from the canvas for
// each picture; the test reads the canvases' pixels and keeps a screenshot of each page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/synthetic_picture.h"
#include "capture/web/browser.h"
#include "control/tests/test_support.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/feed/feed_wire.h"
#include "output/feed/flv_splitter.h"
#include "output/feed/preview_feed.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"
#include "platform/process/child_process.h"

namespace brenic::engine::control::testing {
namespace {

namespace json = boost::json;
using capture::web::Browser;
using Kind = FakeEngine::Reply::Kind;

constexpr int kFrames = 90;
constexpr int kCallMs = 30000;

// The 75 % bars of the synthetic sources, white to blue, as red, green, blue.
constexpr int kBars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
// What H.264 at these rates and the browser's colour conversion may change in a flat bar.
constexpr int kColourTolerance = 24;

// count pictures of the bars (rotated by variant), each with its frame code, encoded as a feed
// stream encodes them and packed as the feed packs them.
std::vector<FeedPacket> EncodeBars(const std::string& ffmpeg, int stream, const output::FeedParams& params,
                                   int variant, int count) {
  capture::SyntheticOptions options;
  options.Width = params.W;
  options.Height = params.H;
  options.Fps = Rational{params.Fps, 1};
  options.Variant = variant;
  capture::SyntheticPicture bars(options);
  platform::SpawnOptions spawn;
  spawn.feed_stdin = true;
  spawn.capture_stderr = false;
  auto child = platform::ChildProcess::Spawn(ffmpeg, output::PreviewFeed::Args("libx264", params), spawn);
  std::string flv;
  std::thread reader([&, out = child->TakeStdout()] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(out.Get(), buffer, sizeof buffer)) > 0;) flv.append(buffer, static_cast<std::size_t>(n));
  });
  std::vector<uint8_t> picture(static_cast<std::size_t>(bars.Format().BufferSize()));
  for (int i = 0; i < count; ++i) {
    bars.Produce(picture, static_cast<uint32_t>(i), static_cast<uint32_t>(8 * i));
    EXPECT_EQ(child->WriteStdin(picture.data(), picture.size(), 60000), 0);
  }
  child->CloseStdin();
  EXPECT_EQ(child->WaitExit(60000).value_or(-1), 0);
  reader.join();
  std::vector<FeedPacket> packets;
  output::FlvSplitter splitter;
  int64_t ts = 1'000'000;
  splitter.Push(std::span(reinterpret_cast<const uint8_t*>(flv.data()), flv.size()),
                [&](std::vector<uint8_t> unit, bool key) {
                  packets.push_back(std::make_shared<const std::vector<uint8_t>>(
                      output::FeedWire::Pack(stream, key, ts, params.W, params.H, unit)));
                  ts += 1'000'000 / params.Fps;
                });
  return packets;
}

bool IsKey(const FeedPacket& packet) { return ((*packet)[6] & 1) != 0; }

// The engine's status of a running stream, as the page shows it.
json::object StreamStatus(int id, const output::FeedParams& params) {
  return {{"id", id},       {"name", id == 0 ? "pgm" : "pvw"}, {"w", params.W}, {"h", params.H},
          {"fps", params.Fps}, {"kbps", params.Kbps},          {"encoder", "libx264"}, {"running", true},
          {"label", "libx264 (software)"}};
}

// One page of the browser, in its own target, with a viewport that shows both canvases.
class Page {
 public:
  Page(Browser& browser, const std::string& url) : browser_(browser) {
    target_ = Text(Call("Target.createTarget", {{"url", "about:blank"}}), "targetId");
    session_ = Text(Call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}), "sessionId");
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", 1280}, {"height", 560}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_);
    Call("Page.navigate", {{"url", url}}, session_);
  }
  ~Page() {
    if (!target_.empty()) browser_.Send("Target.closeTarget", {{"targetId", target_}});
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // The value of a JavaScript expression that gives a string (empty when it fails).
  std::string Evaluate(const std::string& expression) {
    const json::value result =
        Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    const json::value* inner = result.is_object() ? result.as_object().if_contains("result") : nullptr;
    return inner && inner->is_object() ? Text(*inner, "value") : std::string();
  }

  std::vector<uint8_t> Screenshot() {
    std::vector<uint8_t> png;
    EXPECT_TRUE(platform::Base64Decode(Text(Call("Page.captureScreenshot", {{"format", "png"}}, session_), "data"), png));
    return png;
  }

 private:
  json::value Call(const std::string& method, json::object params, const std::string& session = {}) {
    Browser::Reply reply = browser_.Call(method, std::move(params), session, kCallMs, stop_);
    EXPECT_TRUE(reply.Ok) << method << ": " << reply.Error;
    return reply.Result;
  }
  static std::string Text(const json::value& v, std::string_view key) {
    const json::value* p = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return p && p->is_string() ? std::string(p->get_string()) : std::string();
  }

  Browser& browser_;
  std::atomic<bool> stop_{false};
  std::string target_;
  std::string session_;
};

// Each bar's colour at a quarter of each canvas's height, clear of the frame code and the marker.
constexpr const char* kBarSamples = R"(JSON.stringify(["pgm", "pvw"].map((id) => {
  const canvas = document.querySelector("#" + id + " canvas");
  const context = canvas.getContext("2d");
  const y = Math.floor(canvas.height / 4);
  return {w: canvas.width, h: canvas.height, bars: [0, 1, 2, 3, 4, 5, 6].map((b) =>
    Array.from(context.getImageData(Math.floor((2 * b + 1) * canvas.width / 14), y, 1, 1).data.slice(0, 3)))};
})))";

class FeedBrowserTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ::setenv("BRENIC_BROWSER_NO_SANDBOX", "1", 1);  // as root, Chromium runs only without its sandbox
    for (const char* type : {"ready", "decoded", "failed"}) engine_.ScriptHandle(type, FakeEngine::Reply::Of(Kind::None));
  }

  void TearDown() override {
    if (browser_) browser_->Detach();
    ServerTest::TearDown();
  }

  // Headless Chromium, running until the test ends.
  void LaunchBrowser() {
    const auto unusable = Browser::Validate();
    ASSERT_FALSE(unusable) << *unusable;
    browser_ = Browser::Create();
    browser_->Attach();
    std::atomic<bool> never{false};
    ASSERT_TRUE(browser_->WaitRunning(60000, never)) << browser_->LaunchError().value_or("");
  }

  // The data of the engine's calls of that type since call number from.
  std::vector<json::value> CallsOf(const std::string& type, std::size_t from) const {
    std::vector<json::value> out;
    const auto calls = engine_.Calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].type == type) out.push_back(calls[i].data.value_or(json::value()));
    }
    return out;
  }
  std::vector<json::value> Decoded(std::size_t from, const std::string& stream) const {
    std::vector<json::value> out;
    for (auto& report : CallsOf("decoded", from)) {
      if (Str(report, "stream") == stream) out.push_back(std::move(report));
    }
    return out;
  }

  std::shared_ptr<Browser> browser_;
};

TEST_F(FeedBrowserTest, ThePageStartsTheFeedSubscribesAndDrawsProgramAndPreview) {
  const auto ffmpeg = output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  ASSERT_TRUE(ffmpeg) << output::ffmpeg::FfmpegLocator::kNotFound;
  ASSERT_NO_FATAL_FAILURE(LaunchBrowser());
  Browser* browser = browser_.get();

  const std::string page = std::filesystem::absolute(BRENIC_BROWSER_PAGE).string();
  const std::string url =
      "file://" + page + "#url=ws://127.0.0.1:" + std::to_string(server_->Port()) + "/v1&token=" + kToken;
  const std::filesystem::path output_dir = BRENIC_BROWSER_OUTPUT;
  std::filesystem::create_directories(output_dir);

  // The program at the stream's size, the preview at half of it (as the engine's preview is).
  struct Round {
    output::FeedParams pgm, pvw;
  };
  std::vector<FeedPacket> first_program;
  for (const Round& round : {Round{{640, 360, 30, 1000}, {320, 180, 30, 500}},
                             Round{{1280, 720, 30, 3000}, {640, 360, 30, 1000}}}) {
    SCOPED_TRACE(round.pgm.W);
    const std::vector<FeedPacket> pgm = EncodeBars(*ffmpeg, 0, round.pgm, 0, kFrames);
    const std::vector<FeedPacket> pvw = EncodeBars(*ffmpeg, 1, round.pvw, 1, kFrames);
    ASSERT_EQ(pgm.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(pvw.size(), static_cast<std::size_t>(kFrames));
    if (first_program.empty()) first_program = pgm;

    // Nobody has started the feed.
    engine_.Set("previewFeed", json::object{{"active", false}, {"streams", json::array()}});
    engine_.ScriptHandle("previewFeedStart",
                         FakeEngine::Reply::Of(Kind::Data, json::object{{"active", true},
                                                                        {"streams", json::array{StreamStatus(0, round.pgm),
                                                                                                StreamStatus(1, round.pvw)}}}));
    const std::size_t earlier = engine_.Calls().size();  // reports of the previous round
    std::string samples;
    std::vector<uint8_t> screenshot;
    bool ready = false;
    {
      Page tab(*browser, url + "&test=1");
      const auto is_ready = [&] { return !CallsOf("ready", earlier).empty(); };
      ready = Eventually(is_ready);
      if (ready) {
        // At the feed's rate, but never far ahead of what the page drew: its guard drops
        // pictures when its decoder falls behind, and a loaded machine must not make it.
        // A page that stopped drawing ends the feeding: the checks below tell what it missed.
        for (std::size_t i = 0; i < pgm.size(); ++i) {
          if (!Eventually([&] {
                return std::min(Decoded(earlier, "pgm").size(), Decoded(earlier, "pvw").size()) + 8 >= i ||
                       !CallsOf("failed", earlier).empty();
              })) {
            break;
          }
          engine_.RaiseFeedFrame(0, pgm[i], IsKey(pgm[i]));
          engine_.RaiseFeedFrame(1, pvw[i], IsKey(pvw[i]));
          std::this_thread::sleep_for(std::chrono::milliseconds(1000 / round.pgm.Fps));
        }
        Eventually([&] {
          return (Decoded(earlier, "pgm").size() >= pgm.size() && Decoded(earlier, "pvw").size() >= pvw.size()) ||
                 !CallsOf("failed", earlier).empty();
        });
        samples = tab.Evaluate(kBarSamples);
        screenshot = tab.Screenshot();
      }
    }
    for (int stream : {0, 1}) engine_.RaiseFeedFrame(stream, nullptr, false);  // nothing cached for the next page
    ASSERT_TRUE(ready) << "the page never subscribed";

    const auto info = CallsOf("ready", earlier).front();
    EXPECT_EQ(info.at("secure"), true);
    EXPECT_EQ(info.at("webcodecs"), true);
    const auto starts = CallsOf("previewFeedStart", earlier);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].at("streams"), (json::array{"pgm", "pvw"}));
    const auto failed = CallsOf("failed", earlier);
    EXPECT_TRUE(failed.empty()) << platform::ToJson(failed.front());
    for (const char* stream : {"pgm", "pvw"}) {
      SCOPED_TRACE(stream);
      const auto decoded = Decoded(earlier, stream);
      ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kFrames));
      for (int i = 0; i < kFrames; ++i) EXPECT_EQ(decoded[static_cast<std::size_t>(i)].at("code"), i) << "picture " << i;
    }

    // Both canvases hold the bars, the preview's rotated by one as the second camera paints them.
    const auto parsed = platform::ParseJson(samples);
    ASSERT_TRUE(parsed && parsed->root.is_array() && parsed->root.as_array().size() == 2) << samples;
    for (int stream : {0, 1}) {
      SCOPED_TRACE(stream == 0 ? "pgm canvas" : "pvw canvas");
      const json::object& canvas = parsed->root.as_array()[static_cast<std::size_t>(stream)].as_object();
      const output::FeedParams& params = stream == 0 ? round.pgm : round.pvw;
      EXPECT_EQ(canvas.at("w"), params.W);
      EXPECT_EQ(canvas.at("h"), params.H);
      for (int bar = 0; bar < 7; ++bar) {
        const json::array& rgb = canvas.at("bars").as_array()[static_cast<std::size_t>(bar)].as_array();
        const int* want = kBars[(bar + stream) % 7];
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(rgb[static_cast<std::size_t>(c)].to_number<int>(), want[c], kColourTolerance)
              << "bar " << bar << " channel " << c << ": " << platform::ToJson(rgb);
        }
      }
    }
    const std::filesystem::path shot = output_dir / ("feed_client_" + std::to_string(round.pgm.W) + "x" +
                                                     std::to_string(round.pgm.H) + ".png");
    std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(screenshot.data()),
                                                static_cast<std::streamsize>(screenshot.size()));
    ASSERT_GT(screenshot.size(), 8u);
    EXPECT_EQ(std::string(screenshot.begin() + 1, screenshot.begin() + 4), "PNG") << shot;
  }

  // Another client runs the program feed: the page starts only the preview, and without the test
  // parameter it sends nothing but its own requests while it draws.
  engine_.Set("previewFeed", json::object{{"active", true}, {"streams", json::array{StreamStatus(0, {640, 360, 30, 1000})}}});
  const std::size_t earlier = engine_.Calls().size();
  auto observer = Connect();
  Page tab(*browser, url);
  const auto both_subscribed = [&] {
    const json::value status = Request(*observer, R"({"op":"req","id":1,"type":"previewFeedStatus"})");
    for (const auto& subscriber : status.at("data").at("subscribers").as_array()) {
      if (subscriber.at("streams") == json::array{"pgm", "pvw"}) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(both_subscribed)) << "the page never subscribed";
  constexpr std::size_t kShown = 10;
  for (std::size_t i = 0; i < kShown; ++i) {
    engine_.RaiseFeedFrame(0, first_program[i], IsKey(first_program[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  const auto drawn = [&] { return tab.Evaluate(R"(document.querySelector("#pgm .decoded").textContent)") == "10"; };
  EXPECT_TRUE(Eventually(drawn)) << tab.Evaluate(R"(document.querySelector("#pgm .figures").textContent)");
  engine_.RaiseFeedFrame(0, nullptr, false);
  const auto starts = CallsOf("previewFeedStart", earlier);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("streams"), json::array{"pvw"});
  for (const char* type : {"ready", "decoded", "failed"}) EXPECT_TRUE(CallsOf(type, earlier).empty()) << type;
}


// The engine's load step-down reaches the page through the health document of its state: the
// preview panel says when the engine renders the preview less often or not at all, and dims its
// last picture while it renders none, from the first full state on and with every patch.
TEST_F(FeedBrowserTest, ThePreviewPanelTellsTheEnginesLoadStepDown) {
  ASSERT_NO_FATAL_FAILURE(LaunchBrowser());
  Browser* browser = browser_.get();

  // Both streams run already: the page only subscribes.
  engine_.Set("previewFeed", json::object{{"active", true},
                                          {"streams", json::array{StreamStatus(0, {640, 360, 30, 1000}),
                                                                  StreamStatus(1, {320, 180, 30, 500})}}});
  engine_.Set("health", json::object{{"stepDown", 3}});
  const std::string page = std::filesystem::absolute(BRENIC_BROWSER_PAGE).string();
  Page tab(*browser, "file://" + page + "#url=ws://127.0.0.1:" + std::to_string(server_->Port()) +
                         "/v1&token=" + kToken);
  constexpr const char* kPanel = R"(JSON.stringify({
    notice: document.querySelector("#pvw .notice").textContent,
    paused: document.querySelector("#pvw").classList.contains("paused"),
    program: document.querySelector("#pgm").classList.contains("paused")}))";
  struct Step {
    int level;
    const char* says;  // empty: no notice
  };
  const Step steps[] = {
      {3, "Preview paused by the engine"},
      {1, "every 2nd picture"},
      {2, "every 4th picture"},
      {0, ""},
      {3, "Preview paused by the engine"},
  };
  bool first = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.level);
    if (!first) {
      engine_.Set("health", json::object{{"stepDown", step.level}});
      engine_.RaiseStateChanged({"health"});
    }
    first = false;
    std::string shown;
    const auto showing = [&] {
      shown = tab.Evaluate(kPanel);
      const auto parsed = platform::ParseJson(shown);
      if (!parsed || !parsed->root.is_object()) return false;
      const json::object& panel = parsed->root.as_object();
      const std::string notice(panel.at("notice").as_string());
      const bool says = *step.says ? notice.find(step.says) != std::string::npos : notice.empty();
      return says && panel.at("paused") == (step.level == 3) && panel.at("program") == false;
    };
    EXPECT_TRUE(Eventually(showing) || Eventually(showing)) << shown;  // a busy machine loads pages slowly
  }
}

}  // namespace
}  // namespace brenic::engine::control::testing
