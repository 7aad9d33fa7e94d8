// Thumbnails: scene pictures tapped in turn come back as JPEGs tagged with their own scene, with
// Debian's ffmpeg on the headless software device; drops, skipped read-backs, disposal and the
// restart pauses with fake encoders; the JPEG cutter on hand-made streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>

#include <array>
#include <latch>

#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/rolling_log.h"
#include "output/feed/jpeg_splitter.h"
#include "output/feed/tests/feed_rig.h"
#include "output/feed/thumb_feed.h"

namespace brenic::engine::output {
namespace {

using testing::Eventually;
using Bytes = std::vector<uint8_t>;

TEST(JpegSplitterTest, CutsAtEndMarkersAndKeepsOnlyWholePictures) {
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    std::vector<Bytes> pictures;
  };
  const Bytes a{0xFF, 0xD8, 1, 2, 0xFF, 0xD9}, b{0xFF, 0xD8, 0xFF, 0xFF, 0xD9};
  const Case cases[] = {
      {"two pictures in one chunk", {{0xFF, 0xD8, 1, 2, 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0xFF, 0xD9}}, {a, b}},
      {"split across chunks, one byte each", {{0xFF}, {0xD8}, {1}, {2}, {0xFF}, {0xD9}}, {a}},
      {"a stray end marker at the very start ends nothing", {{0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0xD9}},
       {}},  // "FF D9 FF D8 FF D9" does not start with SOI: dropped whole
      {"a piece without a start marker is dropped", {{7, 7, 7, 7, 0xFF, 0xD9}, a}, {a}},
      {"a marker split by the chunk border", {{0xFF, 0xD8, 1, 2, 0xFF}, {0xD9}}, {a}},
  };
  for (const auto& c : cases) {
    JpegSplitter splitter;
    std::vector<Bytes> got;
    for (const auto& chunk : c.chunks) splitter.Push(chunk, [&](Bytes p) { got.push_back(std::move(p)); });
    EXPECT_EQ(got, c.pictures) << c.what;
  }
  // 1 MiB and a byte without an end marker is thrown away; what follows is cut as usual.
  JpegSplitter splitter;
  std::vector<Bytes> got;
  Bytes junk(JpegSplitter::kMaxPicture, 0xFF);
  junk[1] = 0xD8;
  splitter.Push(junk, [&](Bytes p) { got.push_back(std::move(p)); });
  splitter.Push(a, [&](Bytes p) { got.push_back(std::move(p)); });
  EXPECT_EQ(got, std::vector<Bytes>{a});
}

struct Picture {
  std::string tag;
  Bytes jpeg;
};

class ThumbFeedTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThumbFeed> Make(const std::string& ffmpeg, ThumbTimings timings = {}) {
    auto feed = std::make_shared<ThumbFeed>(testing::Device(), ffmpeg, log_, timings);
    feed->SetPictureHandler([this](const std::string& tag, Bytes jpeg) {
      std::lock_guard lock(mu_);
      pictures_.push_back({tag, std::move(jpeg)});
    });
    return feed;
  }
  std::vector<Picture> Pictures() {
    std::lock_guard lock(mu_);
    return pictures_;
  }
  // Taps each (tag, colour) on a render-like thread with its own context, in order.
  void Tap(ThumbFeed& feed, const std::vector<std::pair<std::string, std::array<uint8_t, 3>>>& taps,
           const std::function<void()>& after = nullptr) {
    render::testing::OnNewContext(testing::Device(), [&] {
      for (const auto& [tag, rgb] : taps) {
        Bytes bgra(ThumbFeed::kPictureBytes);
        for (std::size_t i = 0; i < bgra.size(); i += 4) {
          bgra[i] = rgb[2];
          bgra[i + 1] = rgb[1];
          bgra[i + 2] = rgb[0];
          bgra[i + 3] = 255;
        }
        platform::gl::GlTexture texture(GL_RGBA8, ThumbFeed::kWidth, ThumbFeed::kHeight);
        texture.Upload(GL_BGRA, bgra.data());
        feed.Tap(0, tag, texture);
        glFinish();
        if (after) after();
      }
    });
  }
  static std::string Ffmpeg() { return ffmpeg::FfmpegLocator::Find(std::nullopt).value_or(""); }

  testing::FakeEncoders encoders_;
  TempDir dir_;
  ffmpeg::RollingLog log_{dir_ / "ffmpeg.log"};
  std::mutex mu_;
  std::vector<Picture> pictures_;  // guarded by mu_
};

TEST_F(ThumbFeedTest, PicturesCarryTheirOwnScenesTag) {
  ASSERT_FALSE(Ffmpeg().empty()) << ffmpeg::FfmpegLocator::kNotFound;
  auto feed = Make(Ffmpeg());
  feed->Start();
  ASSERT_TRUE(Eventually([&] { return feed->Running(); }));
  const std::vector<std::pair<std::string, std::array<uint8_t, 3>>> taps{
      {"A", {200, 40, 40}}, {"B", {40, 200, 40}}, {"A", {40, 40, 200}}};
  // One at a time, as the engine's few per second would come.
  std::size_t n = 0;
  Tap(*feed, taps, [&] { ++n, Eventually([&] { return Pictures().size() == n; }); });
  ASSERT_TRUE(Eventually([&] { return Pictures().size() == 3; }));
  const auto pictures = Pictures();
  tjhandle tj = tjInitDecompress();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pictures[i].tag, taps[i].first);
    int w = 0, h = 0, sub = 0, space = 0;
    auto& jpeg = pictures[i].jpeg;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space), 0);
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 180);
    Bytes rgb(static_cast<std::size_t>(w * h * 3));
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(rgb[static_cast<std::size_t>((90 * w + 160) * 3 + c)], taps[i].second[static_cast<std::size_t>(c)], 4)
          << "picture " << i << " channel " << c;
    }
  }
  tjDestroy(tj);
  EXPECT_EQ(feed->Written(), 3);
  EXPECT_EQ(feed->Pictures(), 3);
  EXPECT_FALSE(feed->LastError());
  feed->Dispose();
}

TEST_F(ThumbFeedTest, ASkippedReadBackConsumesNoTagAndAFullQueueDrops) {
  ASSERT_FALSE(Ffmpeg().empty());
  auto feed = Make(Ffmpeg());
  std::latch hold(1);
  std::atomic<int> reads{0};
  feed->SetReadHook([&](const std::string& tag) {
    if (reads++ == 0) hold.wait();  // the writer is held with the first picture
    return tag != "skip";           // as if this read-back timed out
  });
  feed->Start();
  ASSERT_TRUE(Eventually([&] { return feed->Running(); }));
  // One picture held by the writer, four queued; the sixth finds no buffer.
  Tap(*feed, {{"A", {1, 2, 3}}});
  ASSERT_TRUE(Eventually([&] { return reads.load() == 1; }));
  Tap(*feed, {{"skip", {1, 2, 3}}, {"B", {1, 2, 3}}, {"C", {1, 2, 3}}, {"D", {1, 2, 3}}, {"E", {1, 2, 3}}});
  EXPECT_EQ(feed->TapsDone(), 4);
  EXPECT_EQ(feed->TapsDropped(), 2);
  hold.count_down();
  ASSERT_TRUE(Eventually([&] { return Pictures().size() == 3; }));
  std::vector<std::string> tags;
  for (const auto& p : Pictures()) tags.push_back(p.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(feed->Written(), 3);
  feed->Dispose();
}

TEST_F(ThumbFeedTest, TapsBeforeStartAndAfterDisposeCountNothing) {
  auto feed = Make(encoders_.Path("silent"));
  Tap(*feed, {{"A", {1, 2, 3}}});
  feed->Start();
  ASSERT_TRUE(Eventually([&] { return feed->Running(); }));
  feed->Dispose();
  Tap(*feed, {{"A", {1, 2, 3}}});
  EXPECT_EQ(feed->TapsDone() + feed->TapsDropped(), 0);
  EXPECT_EQ(feed->Pid(), 0);
  EXPECT_TRUE(encoders_.Alive().empty());
}

TEST_F(ThumbFeedTest, NoPictureAfterDispose) {
  ASSERT_FALSE(Ffmpeg().empty());
  auto feed = Make(Ffmpeg());
  feed->Start();
  ASSERT_TRUE(Eventually([&] { return feed->Running(); }));
  std::atomic<bool> disposed{false}, late{false};
  feed->SetPictureHandler([&](const std::string&, Bytes) {
    if (disposed.load()) late.store(true);
  });
  std::thread tapping([&] {
    std::vector<std::pair<std::string, std::array<uint8_t, 3>>> taps(60, {"A", {9, 9, 9}});
    Tap(*feed, taps, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  feed->Dispose();
  disposed.store(true);
  tapping.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(late.load());
}

TEST_F(ThumbFeedTest, RestartPausesFollowTheRunsLength) {
  ThumbTimings t;
  t.RestartMaxMs = 200;
  t.RestartMinMs = 50;
  t.RestartSpanMs = 1500;  // far beyond a start that fails at once, even on a loaded machine
  t.WatchStepMs = 20;
  struct Case {
    const char* mode;
    int64_t pause;
  };
  for (const Case& c : {Case{"exit3", 200}, Case{"silent", 50}}) {
    auto feed = Make(encoders_.Path(c.mode), t);
    std::mutex mu;
    std::vector<int64_t> pauses;
    std::vector<std::string> errors;  // each ended run's, read before the next run clears it
    feed->SetRestartObserver([&](int64_t ms) {
      const auto error = feed->LastError();
      std::lock_guard lock(mu);
      pauses.push_back(ms);
      errors.push_back(error ? *error : "no error");
    });
    feed->Start();
    if (std::string(c.mode) == "silent") {
      // A run that lasted longer than the span, then ended.
      ASSERT_TRUE(Eventually([&] { return feed->Pid() != 0; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(1700));
      ::kill(feed->Pid(), SIGKILL);
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !pauses.empty();
    }));
    feed->Dispose();
    std::lock_guard lock(mu);
    EXPECT_EQ(pauses.front(), c.pause) << c.mode;
    EXPECT_EQ(errors.front(), std::string(c.mode) == "exit3" ? "ffmpeg exit 3" : "ffmpeg exit 137") << c.mode;
  }
}

}  // namespace
}  // namespace brenic::engine::output
