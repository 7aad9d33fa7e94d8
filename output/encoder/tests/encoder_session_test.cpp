#include "output/encoder/encoder_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "output/encoder/tests/encoder_harness.h"
#include "platform/base/mono_time.h"
#include "platform/base/tests/beside_test_program.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace testing;

// Runs a session on its own thread (the supervisor's role).
struct Running {
  explicit Running(const EncoderSessionSetup& setup) : session(setup) {
    thread = std::thread([this] {
      try {
        requested = session.Run();
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      done.store(true);
    });
  }
  ~Running() {
    session.Stop();
    if (thread.joinable()) thread.join();
  }
  void StopAndJoin() {
    session.Stop();
    session.Stop();  // repeatable
    thread.join();
  }
  void Join() { thread.join(); }

  EncoderSession session;
  std::thread thread;
  std::atomic<bool> done{false};
  bool requested = false;
  std::string thrown;
};

TEST(EncoderSessionTest, Nv12ForFallsBackToBgraOnOddSidesOrTheSwitch) {
  VideoEncoderSettings v;
  EXPECT_TRUE(EncoderSession::Nv12For(v, std::nullopt));
  EXPECT_TRUE(EncoderSession::Nv12For(v, "1"));
  EXPECT_TRUE(EncoderSession::Nv12For(v, "00"));
  EXPECT_FALSE(EncoderSession::Nv12For(v, "0"));
  v.Width = 1281;
  EXPECT_FALSE(EncoderSession::Nv12For(v, std::nullopt));
  v.Width = 1280;
  v.Height = 721;
  EXPECT_FALSE(EncoderSession::Nv12For(v, std::nullopt));
}

// Real ffmpeg + libx264 in both feed modes: whole packets out, key chunks on keyframes, every
// written frame in the stream, a clean end after Stop, and the GPU set back in the cache.
TEST(EncoderSessionTest, RealEncoderTurnsFramesIntoTransportStreamAndStopsCleanly) {
  for (bool nv12 : {true, false}) {
    SCOPED_TRACE(nv12 ? "nv12" : "bgra");
    Harness h(kRealFfmpeg, 320, 180, nv12);
    Running r(h.setup);
    ASSERT_TRUE(WaitUntil([&] { return r.session.Ready(); }));
    Driver d;
    d.until = [&] { return h.setup.Counters->FramesWritten.load() >= 60; };
    d.Run(r.session, h.Set().get());
    ASSERT_TRUE(WaitUntil([&] { return r.session.OutputBytes() > 0; }));
    r.StopAndJoin();
    EXPECT_EQ(r.thrown, "");
    EXPECT_TRUE(r.requested);
    EXPECT_EQ(r.session.ExitCode(), 0) << h.Log();
    EXPECT_EQ(r.session.Error(), std::nullopt) << h.Log();
    EXPECT_EQ(h.Log().find("Invalid buffer size"), std::string::npos);
    EXPECT_TRUE(h.setup.GpuSets->Holds());

    const std::vector<uint8_t> ts = h.collected->Bytes();
    ASSERT_GT(ts.size(), 0u);
    EXPECT_EQ(ts.size() % 188, 0u);
    EXPECT_EQ(static_cast<int64_t>(ts.size()), r.session.OutputBytes());
    // The first video packet of the stream is a keyframe in a key chunk.
    bool seen_video = false;
    int key_chunks = 0;
    for (const EncoderChunk& c : h.collected->Chunks()) {
      if (c.Key) {
        ++key_chunks;
        EXPECT_TRUE(KeyChunkStartsRight(c));
      }
      for (size_t p = 0; p < c.Size(); p += 188) {
        const uint8_t* pk = c.Bytes->data() + p;
        const bool video = (pk[1] & 0x1F) == 0x01 && pk[2] == 0x00;
        if (video && !seen_video) {
          EXPECT_TRUE(c.Key && TsChunker::IsKey(pk));
          seen_video = true;
        }
      }
    }
    EXPECT_GE(key_chunks, 2);  // 1 s keyframe interval, 2 s written
    WriteBytes(h.tmp / "out.ts", ts);
    const std::string frames = Shell("ffprobe -v error -select_streams v -count_frames -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 " + h.tmp / "out.ts");
    EXPECT_EQ(std::stoll(frames), h.setup.Counters->FramesWritten.load());
    EXPECT_GE(h.setup.Counters->FramesWritten.load(), 60);
  }
}

// ffmpeg waits for its audio pipe after stdin ended without a frame: Stop lets it through, so it
// ends by itself rather than being killed.
TEST(EncoderSessionTest, StopBeforeTheFirstFrameEndsFfmpegAtOnce) {
  Harness h;
  Running r(h.setup);
  ASSERT_TRUE(WaitUntil([] { return !ChildrenNamed("ffmpeg").empty(); }));
  platform::SleepForNs(300 * platform::kNsPerMs);
  r.StopAndJoin();
  EXPECT_TRUE(r.requested);
  ASSERT_TRUE(r.session.ExitCode().has_value());
  EXPECT_NE(*r.session.ExitCode(), 137) << h.Log();
  EXPECT_EQ(r.session.Origin(), -1);
}

// How an unrequested end reads, with the fake ffmpeg.
TEST(EncoderSessionTest, UnrequestedEndsReportTheMaskedErrorLineElseTheExitCode) {
  enum class Then { Wait, KillFromOutside, OneFrame };
  struct Case {
    const char* name;
    const char* conf;
    Then then;
    const char* wait_for_log;
    std::string error;
  };
  const Case cases[] = {
      {"unknown encoder", "", Then::Wait, nullptr, "ffmpeg exit 1"},
      {"silent exit", "encoder libx264 3", Then::Wait, nullptr, "ffmpeg exit 3"},
      {"error line", "encoder libx264 1 Connection to rtmp://h/app/key failed\\nbye", Then::Wait, nullptr,
       "Connection to rtmp://h/app/**** failed"},
      {"killed after an error line", "encoder libx264 drain Opening rtmp://h/app/key failed\\n",
       Then::KillFromOutside, "Opening", "Opening rtmp://h/app/**** failed"},
      {"killed silently", "encoder libx264 drain", Then::KillFromOutside, nullptr, "ffmpeg exit 137"},
      {"no output after a frame", "encoder libx264 drain", Then::OneFrame, nullptr,
       EncoderSession::kNoOutputText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(":");
    h.setup.FfmpegPath = h.tmp / "ffmpeg";
    ASSERT_EQ(symlink(BRENIC_FAKE_FFMPEG, h.setup.FfmpegPath.c_str()), 0);
    h.tmp.Write("fake.conf", std::string(c.conf) + "\n");
    h.setup.WatchdogPeriod = std::chrono::milliseconds(50);
    Running r(h.setup);
    if (c.then == Then::KillFromOutside) {
      ASSERT_TRUE(WaitUntil([] { return !ChildrenNamed("ffmpeg").empty(); }));
      if (c.wait_for_log) {
        ASSERT_TRUE(WaitUntil([&] { return h.Log().find(c.wait_for_log) != std::string::npos; }));
      }
      for (pid_t pid : ChildrenNamed("ffmpeg")) kill(pid, SIGKILL);
    }
    if (c.then == Then::OneFrame) {
      ASSERT_TRUE(WaitUntil([&] { return r.session.Ready(); }));
      // No frame yet: the watchdog leaves the silent encoder alone (20 periods).
      platform::SleepForNs(1000 * platform::kNsPerMs);
      EXPECT_FALSE(r.done.load());
      r.session.OnFrame(platform::gl::GlTexture(), platform::MonoNowNs());
    }
    r.Join();
    EXPECT_FALSE(r.requested);
    EXPECT_EQ(r.session.Error(), c.error) << h.Log();
  }
}

// A feed error is kept unless ffmpeg says why afterwards; the exit code never replaces either.
TEST(EncoderSessionTest, FeedErrorGivesWayToALaterErrorLineButNotToTheExitCode) {
  const struct {
    const char* conf;
    std::string error;
  } cases[] = {
      {"encoder libx264 shut 1500", "video feed: write failed"},
      {"encoder libx264 shut 1500 Conversion failed!", "Conversion failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    Harness h(":");
    h.setup.FfmpegPath = h.tmp / "ffmpeg";
    ASSERT_EQ(symlink(BRENIC_FAKE_FFMPEG, h.setup.FfmpegPath.c_str()), 0);
    h.tmp.Write("fake.conf", std::string(c.conf) + "\n");
    Running r(h.setup);
    ASSERT_TRUE(WaitUntil([&] { return r.session.Ready(); }));
    r.session.OnFrame(platform::gl::GlTexture(), platform::MonoNowNs());
    r.Join();
    EXPECT_FALSE(r.requested);
    EXPECT_EQ(r.session.Error(), c.error) << h.Log();
  }
}

// A stuck writer never holds up the render thread: the oldest waiting frame is replaced and
// counted, the writer then fills the gap by holding the picture from before it (the next picture
// is not shown early), and nothing is staged after Stop.
TEST(EncoderSessionTest, StuckWriterCostsTheOldestWaitingFramesOnly) {
  Harness h(":");
  h.setup.FfmpegPath = h.tmp / "ffmpeg";
  ASSERT_EQ(symlink(BRENIC_FAKE_FFMPEG, h.setup.FfmpegPath.c_str()), 0);
  h.tmp.Write("fake.conf", "encoder libx264 record\n");
  Running r(h.setup);
  ASSERT_TRUE(WaitUntil([&] { return r.session.Ready(); }));
  const std::shared_ptr<CpuSet> set = h.Set();
  set->hold.store(true);
  const int64_t base = platform::MonoNowNs();
  const int64_t frame = platform::kNsPerSecond / 30;
  const platform::gl::GlTexture none;
  // Frame i has luma 20 + i, so the bytes ffmpeg got tell which frame went to which position.
  const auto feed = [&](int i) {
    set->luma.store(20 + i);
    r.session.OnFrame(none, base + i * frame);
  };
  feed(0);
  ASSERT_TRUE(set->entered.WaitFor(std::chrono::seconds(30)));
  for (int i = 1; i <= 4; ++i) feed(i);
  EXPECT_EQ(h.setup.Counters->FramesDropped.load(), 2);  // frames 1 and 2
  set->hold.store(false);
  set->release.Set();
  ASSERT_TRUE(WaitUntil([&] { return h.setup.Counters->FramesWritten.load() >= 5; }));
  EXPECT_EQ(h.setup.Counters->FramesWritten.load(), 5);  // 0, twice more for 1 and 2, then 3 and 4
  EXPECT_EQ(h.setup.Counters->FramesDuplicated.load(), 2);
  EXPECT_EQ(set->stages.load(), 5);
  r.StopAndJoin();
  r.session.OnFrame(none, base + 5 * frame);
  EXPECT_EQ(set->stages.load(), 5);
  EXPECT_TRUE(h.setup.GpuSets->Holds());
  const std::string fed = ReadFile(h.tmp / "stdin.raw");
  const size_t bytes = set->FrameBytes();
  ASSERT_EQ(fed.size(), 5 * bytes);
  std::vector<int> lumas;
  for (size_t i = 0; i < 5; ++i) lumas.push_back(static_cast<uint8_t>(fed[i * bytes]));
  EXPECT_EQ(lumas, (std::vector<int>{20, 20, 20, 23, 24}));
}

// Stopping while ffmpeg never reads its stdin: the writer is blocked in mid-frame; Run still
// returns (the stop path kills the encoder after its grace time).
TEST(EncoderSessionTest, StopReturnsWhenTheEncoderNeverReads) {
  Harness h(":");
  h.setup.FfmpegPath = h.tmp / "ffmpeg";
  ASSERT_EQ(symlink(BRENIC_FAKE_FFMPEG, h.setup.FfmpegPath.c_str()), 0);
  h.tmp.Write("fake.conf", "encoder libx264 hang\n");
  Running r(h.setup);
  ASSERT_TRUE(WaitUntil([&] { return r.session.Ready(); }));
  for (int i = 0; i < 3; ++i) r.session.OnFrame(platform::gl::GlTexture(), platform::MonoNowNs() + i * 33'000'000);
  ASSERT_TRUE(WaitUntil([&] { return r.session.Origin() >= 0; }));
  r.StopAndJoin();
  EXPECT_TRUE(r.requested);
  EXPECT_EQ(r.session.ExitCode(), 137);
  EXPECT_EQ(r.session.Error(), std::nullopt);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
