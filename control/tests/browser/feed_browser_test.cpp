// A browser as the feed's client: headless Chromium opens the checked-in page by file:// URL,
// authenticates, subscribes and decodes every packet with WebCodecs, reporting each picture's
// frame code back as a request. The packets are real: frame-coded pictures through ffmpeg with
// the feed's own arguments, the FLV splitter and the packet packer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "control/tests/test_support.h"
#include "core/frame_code.h"
#include "core/video_format.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/feed/feed_wire.h"
#include "output/feed/flv_splitter.h"
#include "output/feed/preview_feed.h"
#include "platform/json/json_writer.h"
#include "platform/process/child_process.h"

namespace brenic::engine::control::testing {
namespace {

namespace json = boost::json;
using Kind = FakeEngine::Reply::Kind;

std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

struct Encoded {
  std::vector<FeedPacket> packets;
};

// count frame-coded pictures, encoded as a feed stream encodes them, packed as the feed packs them.
Encoded EncodeFrames(const std::string& ffmpeg, const output::FeedParams& params, int count) {
  platform::SpawnOptions options;
  options.feed_stdin = true;
  options.capture_stderr = false;
  auto child = platform::ChildProcess::Spawn(ffmpeg, output::PreviewFeed::Args("libx264", params), options);
  std::string flv;
  std::thread reader([&, out = child->TakeStdout()] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(out.Get(), buffer, sizeof buffer)) > 0;) flv.append(buffer, static_cast<std::size_t>(n));
  });
  const VideoFormat format{params.W, params.H, PixelFormat::Nv12};
  std::vector<uint8_t> picture(static_cast<std::size_t>(format.BufferSize()), 128);
  std::fill(picture.begin(), picture.begin() + params.W * params.H, uint8_t{90});
  for (int i = 0; i < count; ++i) {
    FrameCode::Write(picture, format, i);
    EXPECT_EQ(child->WriteStdin(picture.data(), picture.size(), 60000), 0);
  }
  child->CloseStdin();
  EXPECT_EQ(child->WaitExit(60000).value_or(-1), 0);
  reader.join();
  Encoded encoded;
  output::FlvSplitter splitter;
  int64_t ts = 1'000'000;
  splitter.Push(std::span(reinterpret_cast<const uint8_t*>(flv.data()), flv.size()),
                [&](std::vector<uint8_t> unit, bool key) {
                  encoded.packets.push_back(std::make_shared<const std::vector<uint8_t>>(
                      output::FeedWire::Pack(0, key, ts, params.W, params.H, unit)));
                  ts += 1'000'000 / params.Fps;
                });
  return encoded;
}

class FeedBrowserTest : public ServerTest {};

TEST_F(FeedBrowserTest, TheBrowserPageDecodesEveryPacket) {
  const auto ffmpeg = output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  ASSERT_TRUE(ffmpeg) << output::ffmpeg::FfmpegLocator::kNotFound;
  const auto chromium = FindOnPath("chromium");
  ASSERT_TRUE(chromium) << "chromium is not installed";
  for (const output::FeedParams params : {output::FeedParams{640, 360, 30, 1000}, output::FeedParams{1280, 720, 30, 3000}}) {
    SCOPED_TRACE(params.W);
    constexpr int kFrames = 90;
    const Encoded encoded = EncodeFrames(*ffmpeg, params, kFrames);
    ASSERT_EQ(encoded.packets.size(), static_cast<std::size_t>(kFrames));

    for (const char* type : {"ready", "decoded", "failed"}) engine_.ScriptHandle(type, FakeEngine::Reply::Of(Kind::None));
    char profile_template[] = "/tmp/brenic-chromium-XXXXXX";
    ASSERT_TRUE(::mkdtemp(profile_template));
    const std::string profile = profile_template;
    const std::string page = std::filesystem::absolute(BRENIC_BROWSER_PAGE).string();
    const std::string url = "file://" + page + "#port=" + std::to_string(server_->Port()) + "&token=" + kToken;
    platform::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    auto browser = platform::ChildProcess::Spawn(
        *chromium, {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--disable-quic", "--mute-audio", "--hide-scrollbars",
                    "--user-data-dir=" + profile, url},
        options);
    const std::size_t earlier = engine_.Calls().size();  // reports of the previous round
    auto calls_of = [&](const std::string& type) {
      std::vector<json::value> out;
      const auto calls = engine_.Calls();
      for (std::size_t i = earlier; i < calls.size(); ++i) {
        if (calls[i].type == type && calls[i].data) out.push_back(*calls[i].data);
      }
      return out;
    };
    const auto ready = [&] { return !calls_of("ready").empty(); };
    const bool started = Eventually(ready) || Eventually(ready);  // a cold browser on a busy machine
    if (started) {
      const auto info = calls_of("ready").back();
      EXPECT_EQ(info.at("secure"), true);
      EXPECT_EQ(info.at("webcodecs"), true);
      // At the feed's rate, but never far ahead of what the page decoded: its guard drops
      // pictures when its decoder falls behind, and a loaded machine must not make it.
      for (std::size_t i = 0; i < encoded.packets.size(); ++i) {
        Eventually([&] { return calls_of("decoded").size() + 8 >= i || !calls_of("failed").empty(); });
        const auto& packet = encoded.packets[i];
        engine_.RaiseFeedFrame(0, packet, ((*packet)[6] & 1) != 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / params.Fps));
      }
      Eventually([&] { return calls_of("decoded").size() >= kFrames || !calls_of("failed").empty(); });
    }
    browser->KillTree();
    engine_.RaiseFeedFrame(0, nullptr, false);  // the stream ends: nothing cached for the next page
    std::filesystem::remove_all(profile);
    ASSERT_TRUE(started) << "the page never subscribed";
    const auto failed = calls_of("failed");
    EXPECT_TRUE(failed.empty()) << platform::ToJson(failed.front());
    const auto decoded = calls_of("decoded");
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(decoded[static_cast<std::size_t>(i)].at("code"), i) << "picture " << i;
  }
}

}  // namespace
}  // namespace brenic::engine::control::testing
