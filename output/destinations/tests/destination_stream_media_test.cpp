// Streams through the real ffmpeg: nginx RTMP (and its TLS front) from the test command, a
// private nginx the test can stop and start, and ffmpeg SRT peers. Players get -rw_timeout and
// the tests check what arrived, not exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "output/destinations/destination.h"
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

// A reader of a stream: ffmpeg copying it into a TS file for up to `seconds`, on its own thread.
class Player {
 public:
  Player(std::string url, std::string file, int seconds, std::vector<std::string> input_options = {"-rw_timeout", "5000000"})
      : file_(std::move(file)) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning"};
    args.insert(args.end(), input_options.begin(), input_options.end());
    args.insert(args.end(), {"-i", url, "-map", "0", "-c", "copy", "-t", std::to_string(seconds), "-f", "mpegts",
                             "-y", "file:" + file_});
    done_ = std::async(std::launch::async, [args] { return platform::RunCaptured(test_ts::Ffmpeg(), args, 120000); });
  }
  // Video frames that arrived.
  int64_t Frames() {
    done_.wait();
    return std::filesystem::exists(file_) ? test_ts::CountVideoFrames(file_) : 0;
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
  // Feeds GOPs [from, to) in real time once the destination accepts.
  void Feed(Destination& d, int from, int to, const std::function<bool()>& until = nullptr) {
    ASSERT_TRUE(Eventually([&] { return d.Accepting(); }));
    test_ts::Feed(*chunks_, from, to, 1000, [&](const test_ts::Chunk& c) {
      if (!until || !until()) d.Offer(c.Bytes, c.Key);
    });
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
  Feed(*d, 0, 6);
  EXPECT_EQ(d->State(), DestinationState::Connected);
  EXPECT_GT(d->Status().at("bitrateKbps").as_int64(), 0);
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
  std::atomic<bool> stop{false};
  std::thread feed([&] { Feed(*d, 0, 40, [&] { return stop.load(); }); });
  EXPECT_TRUE(Eventually([&] { return d->State() == DestinationState::Connected; }));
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
  EXPECT_TRUE(Eventually([&] { return d->State() == DestinationState::Connected; }));
  EXPECT_GE(d->Reconnects(), 1);
  EXPECT_EQ(d->StallKills(), 0);
  stop = true;
  feed.join();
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
    Player player(std::string(server) + "/" + key + "a", dir_ / "untrusted.ts", 2);
    untrusted->Start();
    // The remuxer opens its output once input arrives.
    Feed(*untrusted, 0, 20, [&] { return untrusted->Reconnects() >= 1; });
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
  Feed(*trusted, 0, 6);
  EXPECT_EQ(trusted->State(), DestinationState::Connected);
  EXPECT_GT(player.Frames(), 30) << player.Err();
  trusted->Stop();
  ExpectNoSecret(*trusted, key);
}

TEST_F(StreamTest, SrtCallerWithPassphraseReachesAListener) {
  const int port = test_ts::FreePort(SOCK_DGRAM);
  const std::string secret = "s3cretPassphrase";
  const std::string query = "latency=120000&passphrase=" + secret + "&pbkeylen=16";
  Player listener("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&" + query, dir_ / "got.ts", 4,
                  {"-timeout", "20000000"});
  std::this_thread::sleep_for(500ms);  // the listener binds; a caller before it simply retries
  auto d = Make("srt", "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&" + query);
  d->Start();
  Feed(*d, 0, 7);
  EXPECT_TRUE(Eventually([&] { return d->State() == DestinationState::Connected; }));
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
  Player caller("srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120000", dir_ / "got.ts", 30);
  Feed(*d, 4, 10);
  EXPECT_EQ(d->State(), DestinationState::Connected);
  EXPECT_EQ(d->StallKills(), 0);
  EXPECT_EQ(d->Reconnects(), 0);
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
