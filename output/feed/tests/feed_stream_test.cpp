// Preview-feed streams against fake encoders (the test helper under several names) on the
// headless software device: start, replace and stop, concurrent starts, rate decimation, the
// supervisor's fallback, backoff and watchdog, and a blocked encoder.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <set>
#include <thread>

#include "output/encoder/log_mask.h"
#include "output/encoder/rolling_log.h"
#include "output/feed/preview_feed.h"
#include "output/feed/tests/feed_rig.h"

namespace brenic::engine::output {
namespace {

using testing::Eventually;
using testing::FakeEncoders;
using testing::TapDriver;

ffmpeg::ProbeResult Usable(const std::string& name) {
  ffmpeg::ProbeResult r;
  r.Name = name;
  r.Ok = true;
  r.Hardware = name != "libx264";
  return r;
}

FeedTimings Short() {
  FeedTimings t;
  t.WatchStepMs = 50;
  t.BackoffBaseMs = 20;
  t.BackoffMaxMs = 150;
  return t;
}

class FeedStreamTest : public ::testing::Test {
 protected:
  void Make(const std::string& mode, FeedTimings timings = Short(),
            std::vector<ffmpeg::ProbeResult> probe = {Usable("libx264")},
            FeedHost::ProbeResultsProvider provider = nullptr) {
    if (!provider) provider = [probe] { return probe; };
    feed_ = std::make_unique<PreviewFeed>(testing::Device(), encoders_.Path(mode), provider,
                                          [] { return VideoEncoderSettings{}; }, log_, timings);
    feed_->SetFrameHandler([this](int32_t s, testing::Packet p, bool key) { events_.OnFrame(s, std::move(p), key); });
    feed_->SetConfigChangedHandler([this] { events_.OnConfig(); });
    feed_->SetPreviewActive([this](bool active) { preview_active_.push_back(active); });
    feed_->SetEngineFps(30);
    feed_->SetProgramSize(640, 360);
    feed_->SetPreviewSize(320, 180);
  }
  void TearDown() override {
    if (feed_) feed_->Dispose();
    EXPECT_TRUE(Eventually([&] { return encoders_.Alive().empty(); })) << "an encoder outlived its feed";
  }
  std::shared_ptr<FeedStream> Running(int32_t stream) {
    auto s = feed_->Stream(stream);
    EXPECT_TRUE(s && Eventually([&] { return s->Running() && s->Pid() != 0; }))
        << (s && s->LastError() ? *s->LastError() : std::string("no error"));
    return s;
  }

  FakeEncoders encoders_;
  TempDir log_dir_;
  ffmpeg::RollingLog log_{log_dir_ / "ffmpeg.log"};
  testing::EventLog events_;
  std::vector<bool> preview_active_;
  std::unique_ptr<PreviewFeed> feed_;
};

TEST_F(FeedStreamTest, StatusBeforeTheFirstRunIsIdle) {
  std::latch release(1);
  Make("silent", Short(), {}, [&] {
    release.wait();
    return std::vector<ffmpeg::ProbeResult>{Usable("libx264")};
  });
  feed_->Start(0, {640, 360, 30, 1000});
  const auto status = feed_->Status();
  release.count_down();
  EXPECT_EQ(status.at("active"), true);
  const auto& s = status.at("streams").as_array().at(0).as_object();
  EXPECT_EQ(s.at("label"), "idle");
  EXPECT_TRUE(s.at("encoder").is_null());
  EXPECT_EQ(s.at("pid"), 0);
  EXPECT_EQ(s.at("name"), "pgm");
  EXPECT_EQ(s.at("source"), "640x360");
  EXPECT_TRUE(s.at("codec").is_null());
  ASSERT_TRUE(Running(0));
  const auto running = feed_->Status().at("streams").as_array().at(0).as_object();
  EXPECT_EQ(running.at("label"), "libx264 (software)");
  EXPECT_EQ(running.at("running"), true);
}

TEST_F(FeedStreamTest, StartReplaceAndStop) {
  Make("silent");
  feed_->SetProgramSize(1920, 1080);
  feed_->SetPreviewSize(1280, 720);
  struct Size {
    int32_t stream;
    FeedParams asked;
    int32_t w, h;
    const char* source;
  };
  // The preview is limited to the preview picture; both are rounded down to even.
  for (const Size& c : {Size{1, {1920, 1080, 30, 2000}, 1280, 720, "1280x720"},
                        Size{0, {853, 480, 30, 1000}, 852, 480, "1920x1080"}}) {
    feed_->Start(c.stream, c.asked);
    auto stream = Running(c.stream);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Params(), (FeedParams{c.w, c.h, c.asked.Fps, c.asked.Kbps}));
    EXPECT_EQ(stream->Status().at("source"), c.source);
  }
  EXPECT_EQ(preview_active_, std::vector<bool>{true});

  auto pgm = feed_->Stream(0);
  const int32_t pid = pgm->Pid();
  events_.Clear();
  feed_->Start(0, {853, 480, 30, 1000});  // the same params once limited: nothing happens
  EXPECT_EQ(feed_->Stream(0), pgm);
  EXPECT_EQ(pgm->Pid(), pid);
  EXPECT_EQ(events_.Order(), "");

  feed_->Start(0, {640, 360, 30, 1000});  // other params: the old one goes first
  EXPECT_NE(feed_->Stream(0), pgm);
  EXPECT_EQ(pgm->Pid(), 0);
  EXPECT_EQ(events_.Order(), "RC");
  ASSERT_EQ(events_.Frames().size(), 1u);
  EXPECT_EQ(events_.Frames()[0].stream, 0);

  events_.Clear();
  feed_->Stop(1);
  EXPECT_EQ(events_.Order(), "RC");
  EXPECT_EQ(events_.Frames()[0].stream, 1);
  EXPECT_EQ(preview_active_, (std::vector<bool>{true, false}));
  events_.Clear();
  feed_->Stop(1);  // not running: nothing
  EXPECT_EQ(events_.Order(), "");
  EXPECT_EQ(feed_->Config().at("streams").as_array().size(), 1u);
  EXPECT_THROW(feed_->Start(2, {640, 360, 30, 1000}), std::out_of_range);
}

TEST_F(FeedStreamTest, AStreamTooSmallToConvertFailsItsGpuSetup) {
  Make("silent");
  feed_->SetPreviewSize(1, 1);  // limits the preview stream to 0 x 0
  feed_->Start(1, {320, 180, 30, 500});
  auto stream = feed_->Stream(1);
  ASSERT_TRUE(Eventually([&] { return stream->LastError() != nullptr; }));
  EXPECT_EQ(stream->LastError()->rfind("gpu setup failed: ", 0), 0u) << *stream->LastError();
  // Started, then the failure: the error is stored before its config event is raised.
  EXPECT_TRUE(Eventually([&] { return events_.Order() == "CC"; })) << events_.Order();
  EXPECT_TRUE(encoders_.Runs().empty());
  EXPECT_EQ(feed_->Status().at("streams").as_array().size(), 1u) << "it stays, idle";
}

TEST_F(FeedStreamTest, ConcurrentStartsLeaveOneEncoderPerStream) {
  Make("silent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 50; ++i) {
        const int32_t stream = static_cast<int32_t>(random() % 2);
        if (random() % 5 == 0) {
          feed_->Stop(stream);
        } else {
          feed_->Start(stream, {stream ? 320 : 640, stream ? 180 : 360, 30, 500 + static_cast<int32_t>(random() % 3)});
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> expected;
  for (int32_t s = 0; s < 2; ++s) {
    if (feed_->Stream(s)) expected.insert(Running(s)->Pid());
  }
  EXPECT_TRUE(Eventually([&] {
    const auto alive = encoders_.Alive();
    return std::set<int>(alive.begin(), alive.end()) == expected;
  })) << "encoders left behind";
}

TEST_F(FeedStreamTest, TapsAreDecimatedToTheStreamRate) {
  struct Case {
    double canvas;
    int32_t fps;
    int taps, taken;
  };
  // The accumulator starts full, so the first tick is taken on top of every second (3 of 5).
  for (const Case& c : {Case{60, 30, 60, 31}, Case{50, 30, 50, 31}, Case{60, 90, 20, 20}}) {
    Make("echo");
    feed_->SetEngineFps(c.canvas);
    feed_->Start(0, {640, 360, c.fps, 1000});
    auto stream = Running(0);
    ASSERT_TRUE(stream);
    // Each picture taken is written before the next tick, so none is dropped or overwritten.
    TapDriver driver(640, 360, 500, c.taps, [&](const auto& texture, int64_t due) { feed_->Tap(0, texture, due); },
                     [&] { Eventually([&] { return stream->FramesWritten() == stream->TapsDone(); }); });
    ASSERT_TRUE(Eventually([&] { return driver.Done(); }));
    EXPECT_EQ(stream->TapsDropped(), 0);
    EXPECT_EQ(stream->TapsDone(), c.taken) << c.canvas << "/" << c.fps;
    feed_->Dispose();
  }
}

TEST_F(FeedStreamTest, FailingEncodersWalkTheCandidatesThenBackOff) {
  std::mutex mu;
  std::vector<int64_t> waits;
  Make("exit3", Short(), {Usable("h264_nvenc"), Usable("libx264")});
  feed_->SetBackoffObserver([&](int32_t, int64_t ms) {
    std::lock_guard lock(mu);
    waits.push_back(ms);
  });
  feed_->Start(0, {640, 360, 30, 1000});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waits.size() >= 6;
  }));
  auto stream = feed_->Stream(0);
  feed_->Stop(0);
  {
    std::lock_guard lock(mu);
    // After the fallback the count starts again: base, then doubling up to the cap.
    EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 6), (std::vector<int64_t>{20, 40, 80, 150, 150, 150}));
  }
  const auto runs = encoders_.Runs();
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs[0].second, "h264_nvenc");
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].second, "libx264");
  ASSERT_TRUE(stream->FallbackReason());
  EXPECT_EQ(*stream->FallbackReason(), "h264_nvenc failed at start: ffmpeg exit 3");
  // Each run's error is cleared when the next one starts, and the stop may have come just then:
  // the restarts' log lines keep them.
  EXPECT_TRUE(Eventually([&] { return ReadFile(log_.Path()).find("(ffmpeg exit 3); restart #") != std::string::npos; }));
  EXPECT_GE(stream->Restarts(), 6);
  EXPECT_EQ(stream->Status().at("hardware"), false);
  // Every run's end resets the stream for clients.
  EXPECT_NE(events_.Order().find("RCRC"), std::string::npos);
}

TEST_F(FeedStreamTest, AnErrorLineBecomesTheMaskedLastError) {
  Make("errline");
  feed_->Start(0, {640, 360, 30, 1000});
  auto stream = feed_->Stream(0);
  ASSERT_TRUE(Eventually([&] { return stream->Restarts() >= 1; }));
  const std::string line = "[h264 @ 0x1] Error while opening encoder key=abc123 for output stream";
  // Each run clears the error of the last when it starts: read while a run has one.
  decltype(stream->LastError()) error;
  ASSERT_TRUE(Eventually([&] { return (error = stream->LastError()) != nullptr; }));
  EXPECT_EQ(*error, ffmpeg::LogMask::Mask(line));
  EXPECT_EQ(error->find("abc123"), std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    const auto status = stream->Status();
    return status.at("lastError").is_string() && status.at("lastError").as_string() == ffmpeg::LogMask::Mask(line);
  }));
  // The restart is counted before its log line is written.
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(log_.Path()).find("[feed-pgm] ffmpeg libx264 ended after") != std::string::npos; }));
}

TEST_F(FeedStreamTest, WatchdogKillsAFedEncoderThatSaysNothing) {
  Make("silent");
  feed_->Start(0, {640, 360, 30, 1000});
  auto stream = Running(0);
  ASSERT_TRUE(stream);
  const int32_t pid = stream->Pid();
  TapDriver driver(640, 360, 30, 100000, [&](const auto& texture, int64_t due) { feed_->Tap(0, texture, due); });
  ASSERT_TRUE(Eventually([&] { return stream->Restarts() >= 1; }));
  driver.Stop();
  EXPECT_GT(stream->FramesWritten(), 5);
  // The next run clears the error when it starts (on a loaded machine before this look): the
  // restart's log line keeps it.
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(log_.Path()).find(std::string("s (") + FeedStream::kStallError + "); restart #1") !=
           std::string::npos;
  }));
  EXPECT_NE(stream->Pid(), pid);
}

TEST_F(FeedStreamTest, WatchdogSparesAStarvedEncoder) {
  // The burst below feeds a silent encoder, which the watchdog rightly kills once the feeding
  // spans the stall limit; a limit of 5 s keeps the burst inside it on a loaded machine.
  FeedTimings t = Short();
  t.StallSteps = 100;
  Make("silent", t);
  feed_->Start(0, {640, 360, 30, 1000});
  auto stream = Running(0);
  ASSERT_TRUE(stream);
  const int32_t pid = stream->Pid();
  {
    // A burst of pictures, then none (a preview the engine stopped rendering under load).
    TapDriver driver(640, 360, 200, 20, [&](const auto& texture, int64_t due) { feed_->Tap(0, texture, due); },
                     [&] { Eventually([&] { return stream->FramesWritten() == stream->TapsDone(); }); });
    ASSERT_TRUE(Eventually([&] { return driver.Done(); }));
  }
  ASSERT_GT(stream->FramesWritten(), 5);
  // Three times the stall limit without pictures.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * t.StallSteps * t.WatchStepMs));
  EXPECT_EQ(stream->Restarts(), 0);
  EXPECT_EQ(stream->Pid(), pid);
  EXPECT_FALSE(stream->LastError());
}

TEST_F(FeedStreamTest, ABlockedEncoderNeverHoldsTheTapsAndStopIsBounded) {
  FeedTimings t = Short();
  t.StallSteps = 1000000;
  Make("stuck", t);
  feed_->Start(0, {640, 360, 30, 1000});
  auto stream = Running(0);
  ASSERT_TRUE(stream);
  TapDriver driver(640, 360, 200, 60, [&](const auto& texture, int64_t due) { feed_->Tap(0, texture, due); });
  ASSERT_TRUE(Eventually([&] { return driver.Done(); }));
  EXPECT_GT(stream->TapsDropped(), 0);
  events_.Clear();
  feed_->Stop(0);
  EXPECT_EQ(events_.Order(), "RC");
  EXPECT_TRUE(encoders_.Alive().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events_.Order(), "RC") << "nothing may follow the reset";
}

}  // namespace
}  // namespace brenic::engine::output
