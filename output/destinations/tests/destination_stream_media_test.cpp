// Streams through the real ffmpeg: nginx RTMP (and its TLS front) from the test command, a
// private nginx the test can stop and start, and ffmpeg SRT peers. Players get a read time-out
// and the tests check what arrived, not exit codes. Every state reached through a peer is waited
// for while the destination is fed in real time: a remuxer connects only once it has data, and a
// loaded machine may take many seconds to start ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "output/destinations/destination.h"
#include "output/destinations/tests/live_feed.h"
#include "output/destinations/tests/private_rtmp.h"
#include "output/destinations/tests/ts_fixture.h"
#include "platform/base/tests/eventually.h"
#include "output/encoder/tests/temp_dir.h"
#include "platform/process/captured_run.h"
#include "platform/process/child_process.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace std::chrono_literals;
using ::brenic::testing::Eventually;

// A player waits this long for data (and an SRT one for its peer): it starts before the
// destination, whose remuxer a loaded machine may start late. In microseconds, as ffmpeg takes it.
const std::string kPlayerWaitUs = "90000000";

// A reader of a stream: ffmpeg copying it into a TS file for up to `seconds`, on its own thread.
class Player {
 public:
  Player(std::string url, std::string file, int seconds,
         std::vector<std::string> input_options = {"-rw_timeout", kPlayerWaitUs})
      : file_(std::move(file)) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning"};
    args.insert(args.end(), input_options.begin(), input_options.end());
    args.insert(args.end(), {"-i", url, "-map", "0", "-c", "copy", "-t", std::to_string(seconds), "-f", "mpegts",
                             "-y", "file:" + file_});
    done_ = std::async(std::launch::async, [args] { return platform::RunCaptured(test_ts::Ffmpeg(), args, 180000); });
  }
  // It has ended (its seconds read, its source gone or its wait over).
  bool Done() const { return done_.wait_for(0s) == std::future_status::ready; }
  // Video frames that arrived.
  int64_t Frames() {
    done_.wait();
    return std::filesystem::exists(file_) ? test_ts::CountVideoFrames(file_) : 0;
  }
  // Video frames in its file so far, while it still runs.
  int64_t FramesSoFar() const {
    return std::filesystem::exists(file_) && std::filesystem::file_size(file_) > 0 ? test_ts::CountVideoFrames(file_)
                                                                                   : 0;
  }
  std::string Err() { return done_.get().err; }

 private:
  std::string file_;
  std::future<platform::CapturedRun> done_;
};

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_dir_ = new TempDir();
    chunks_ = new std::vector<test_ts::Chunk>(test_ts::CutFile(test_ts::MakeTs(fixture_dir_->Path(), 40)));
  }
  static void TearDownTestSuite() {
    delete chunks_;
    delete fixture_dir_;
  }
  void SetUp() override { log_ = std::make_shared<RollingLog>(dir_ / "ffmpeg.log"); }
  std::unique_ptr<Destination> Make(const std::string& kind, const std::string& url, OutputOptions options = {}) {
    OutputSpec spec;
    spec.Id = kind + "-1";
    spec.Kind = kind;
    spec.Url = url;
    return std::make_unique<Destination>(spec, test_ts::Ffmpeg(), log_, options);
  }
  // Feeds GOPs [from, to) in real time once the destination accepts: for states that must hold
  // while time passes.
  void Feed(Destination& d, int from, int to) {
    ASSERT_TRUE(Eventually([&] { return d.Accepting(); }));
    test_ts::Feed(*chunks_, from, to, 1000, [&](const test_ts::Chunk& c) { d.Offer(c.Bytes, c.Key); });
  }
  // Feeds from GOP from on in real time, once the destination accepts, until the feed is destroyed:
  // for the states a peer brings about.
  std::unique_ptr<test_ts::LiveFeed> FeedLive(Destination& d, int from) {
    EXPECT_TRUE(Eventually([&] { return d.Accepting(); }));
    return std::make_unique<test_ts::LiveFeed>(*chunks_, from,
                                               [&d](const test_ts::Chunk& c) { d.Offer(c.Bytes, c.Key); });
  }
  static bool Connected(const Destination& d) {
    return Eventually([&] { return d.State() == DestinationState::Connected; });
  }
  void ExpectNoSecret(const Destination& d, const std::string& secret) {
    const std::string status = boost::json::serialize(d.Status());
    EXPECT_EQ(status.find(secret), std::string::npos) << status;
    EXPECT_EQ(ReadFile(dir_ / "ffmpeg.log").find(secret), std::string::npos);
  }

  static TempDir* fixture_dir_;
  static std::vector<test_ts::Chunk>* chunks_;
  TempDir dir_;
  std::shared_ptr<RollingLog> log_;
};

TempDir* StreamTest::fixture_dir_ = nullptr;
std::vector<test_ts::Chunk>* StreamTest::chunks_ = nullptr;

TEST_F(StreamTest, RtmpReachesAPlayer) {
  const char* server = std::getenv("BRENIC_TEST_RTMP_URL");
  if (server == nullptr) GTEST_SKIP() << "BRENIC_TEST_RTMP_URL is set by scripts/test.sh";
  const std::string key = "KEY" + std::to_string(getpid());
  auto d = Make("rtmp", std::string(server) + "/" + key);
  Player player(std::string(server) + "/" + key, dir_ / "got.ts", 3);
  d->Start();
  {
    auto feed = FeedLive(*d, 0);
    EXPECT_TRUE(Connected(*d)) << StateWord(d->State());
    // The size line connects; the bitrate line after it may still be on its way.
    EXPECT_TRUE(Eventually([&] { return d->Status().at("bitrateKbps").as_int64() > 0; }));
    EXPECT_TRUE(Eventually([&] { return player.Done(); }));
  }
  EXPECT_GT(player.Frames(), 30) << player.Err();
  d->Stop();
  EXPECT_EQ(d->LastError(), std::nullopt);
  ExpectNoSecret(*d, key);
}

TEST_F(StreamTest, RtmpComesBackWhenTheServerReturns) {
  test_ts::PrivateRtmp server(dir_.Path());
  ASSERT_TRUE(server.Start());
  auto d = Make("rtmp", server.Url() + "/SECRETKEY");
  d->Start();
  auto feed = FeedLive(*d, 0);
  EXPECT_TRUE(Connected(*d));
  server.Stop();
  EXPECT_TRUE(Eventually([&] { return d->Reconnects() >= 1; }));
  // The count moves before the line is written. The pause is the base one after a short attempt,
  // half of it after one that connected and lasted 20 s (a loaded machine may take that long).
  EXPECT_TRUE(Eventually([&] {
    const std::string log = ReadFile(dir_ / "ffmpeg.log");
    return log.find("reconnect #1 in 1000 ms") != std::string::npos ||
           log.find("reconnect #1 in 500 ms") != std::string::npos;
  })) << ReadFile(dir_ / "ffmpeg.log");
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Connected(*d));
  EXPECT_GE(d->Reconnects(), 1);
  EXPECT_EQ(d->StallKills(), 0);
  feed.reset();
  d->Stop();
  ExpectNoSecret(*d, "SECRETKEY");
}

TEST_F(StreamTest, RtmpsPublishesOnlyToAVerifiedServer) {
  const char* front = std::getenv("BRENIC_TEST_RTMPS_URL");
  const char* ca = std::getenv("BRENIC_TEST_CA_FILE");
  const char* server = std::getenv("BRENIC_TEST_RTMP_URL");
  if (!front || !ca || !server) GTEST_SKIP() << "the RTMPS front is started by scripts/test.sh";
  const std::string key = "TLSKEY" + std::to_string(getpid());
  {
    OutputOptions options;
    options.BackoffBaseMs = 600000;
    auto untrusted = Make("rtmp", std::string(front) + "/" + key + "a", options);
    // Nothing may arrive: a short wait for data is enough.
    Player player(std::string(server) + "/" + key + "a", dir_ / "untrusted.ts", 2, {"-rw_timeout", "5000000"});
    untrusted->Start();
    {
      // The remuxer opens its output once input arrives.
      auto feed = FeedLive(*untrusted, 0);
      EXPECT_TRUE(Eventually([&] { return untrusted->Reconnects() >= 1; }));
    }
    EXPECT_EQ(untrusted->Reconnects(), 1);
    EXPECT_NE(untrusted->State(), DestinationState::Connected);
    EXPECT_NE(ReadFile(dir_ / "ffmpeg.log").find("Peer certificate failed verification"), std::string::npos);
    EXPECT_EQ(player.Frames(), 0);
    untrusted->Stop();
    ExpectNoSecret(*untrusted, key);
  }
  OutputOptions options;
  options.CaFile = ca;
  auto trusted = Make("rtmp", std::string(front) + "/" + key + "b", options);
  Player player(std::string(server) + "/" + key + "b", dir_ / "trusted.ts", 3);
  trusted->Start();
  {
    auto feed = FeedLive(*trusted, 0);
    EXPECT_TRUE(Connected(*trusted)) << StateWord(trusted->State());
    EXPECT_TRUE(Eventually([&] { return player.Done(); }));
  }
  EXPECT_GT(player.Frames(), 30) << player.Err();
  trusted->Stop();
  ExpectNoSecret(*trusted, key);
}

TEST_F(StreamTest, SrtCallerWithPassphraseReachesAListener) {
  const int port = test_ts::FreePort(SOCK_DGRAM);
  const std::string secret = "s3cretPassphrase";
  const std::string query = "latency=120000&passphrase=" + secret + "&pbkeylen=16";
  Player listener("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&" + query, dir_ / "got.ts", 4,
                  {"-timeout", kPlayerWaitUs});
  // The listener binds; a caller before it would only retry after a pause.
  EXPECT_TRUE(Eventually([&] { return test_ts::PortTaken(SOCK_DGRAM, port); }));
  auto d = Make("srt", "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&" + query);
  d->Start();
  {
    auto feed = FeedLive(*d, 0);
    EXPECT_TRUE(Connected(*d)) << StateWord(d->State());
    EXPECT_TRUE(Eventually([&] { return listener.Done(); }));
  }
  EXPECT_GT(listener.Frames(), 30) << listener.Err();
  d->Stop();
  ExpectNoSecret(*d, secret);
}

TEST_F(StreamTest, SrtListenerWaitsForItsCallerWithoutAStallKill) {
  const int port = test_ts::FreePort(SOCK_DGRAM);
  OutputOptions options;
  options.StallKillMs = 1000;
  auto d = Make("srt", "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=120000", options);
  d->Start();
  EXPECT_EQ(d->State(), DestinationState::Listening);
  // No caller for several stall limits while chunks pile up.
  Feed(*d, 0, 4);
  EXPECT_EQ(d->State(), DestinationState::Listening);
  // The remuxer listens once it has probed its input; SRT's own time-outs (in microseconds) also
  // bound the caller's connect.
  EXPECT_TRUE(Eventually([&] { return test_ts::PortTaken(SOCK_DGRAM, port); }));
  Player caller("srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120000", dir_ / "got.ts", 30,
                {"-timeout", kPlayerWaitUs});
  {
    auto feed = FeedLive(*d, 4);
    EXPECT_TRUE(Connected(*d)) << StateWord(d->State());
    // Streaming on until the caller holds what it is checked for below.
    EXPECT_TRUE(Eventually([&] { return caller.FramesSoFar() > 30; }, 90s));
    EXPECT_EQ(d->State(), DestinationState::Connected);
    EXPECT_EQ(d->StallKills(), 0);
    EXPECT_EQ(d->Reconnects(), 0);
  }
  d->Stop();  // the caller then sees the end of the stream
  EXPECT_GT(caller.Frames(), 30) << caller.Err();

  // Stopped while nobody called: the listener ends at once instead of waiting out its kill.
  auto idle = Make("srt", "srt://127.0.0.1:" + std::to_string(test_ts::FreePort(SOCK_DGRAM)) + "?mode=listener", options);
  idle->Start();
  Feed(*idle, 0, 2);
  idle->Stop();
  EXPECT_FALSE(idle->Finishing());
  EXPECT_EQ(ReadFile(dir_ / "ffmpeg.log").find("killing"), std::string::npos);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
