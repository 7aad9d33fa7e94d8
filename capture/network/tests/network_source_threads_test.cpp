#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "capture/network/network_source.h"
#include "capture/network/tests/senders.h"
#include "core/frame_lease.h"
#include "platform/base/tests/beside_test_program.h"

namespace brenic::engine::capture::network {
namespace {

using testing::CanBind;
using testing::Entries;
using testing::Eventually;
using testing::FolderServer;
using testing::FreePort;
using testing::ProcessesWith;
using testing::Sender;

FfmpegPathProvider Ffmpeg(const char* path = "/usr/bin/ffmpeg") {
  return [path]() -> std::optional<std::string> { return std::string(path); };
}

::testing::AssertionResult Shows(NetworkSource& source, SourceState state, const std::string& text,
                                 bool prefix = false) {
  if (Eventually([&] {
        const auto error = source.LastError().value_or("");
        return source.State() == state && (prefix ? error.rfind(text, 0) == 0 : error == text);
      })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "state " << static_cast<int>(source.State()) << ", last error "
                                       << source.LastError().value_or("(none)");
}

bool Connected(NetworkSource& source) {
  return Eventually([&] { return source.State() == SourceState::Connected; });
}

// Frames keep arriving in the ring.
bool Delivers(NetworkSource& source, int frames = 10) {
  int64_t seq = 0;
  for (int i = 0; i < frames; ++i) {
    if (!Eventually([&] {
          auto lease = FrameLease::TryAcquireLatest(source.Ring(), seq);
          if (lease) seq = lease.View().Seq;
          return static_cast<bool>(lease);
        })) {
      return false;
    }
  }
  return true;
}

// The newest picture is one plain luma inside the 240x180 fit of a 320x240 sender on a 320x180
// canvas (a test pattern never is).
bool ShowsPlainLuma(NetworkSource& source, int luma) {
  auto lease = FrameLease::TryAcquireLatest(source.Ring(), 0);
  if (!lease) return false;
  const FrameView& view = lease.View();
  for (int y = 8; y < view.Format.Height - 8; y += 4) {
    for (int x = 48; x < view.Format.Width - 48; x += 4) {
      if (std::abs(view.Data[y * view.Format.Stride() + x] - luma) > 8) return false;
    }
  }
  return true;
}

class NetworkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brenic-net-test-XXXXXX";
    runtime_ = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }
  std::string runtime_;
};

TEST_F(NetworkSourceTest, UdpListenerConnectsNoticesAStopAndReconnects) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  NetworkSource source("udp cam", url, 320, 180, {30, 1}, Ffmpeg());
  EXPECT_TRUE(source.Listener());
  EXPECT_EQ(source.Audio()->Kind(), "network-audio");
  EXPECT_EQ(source.Audio()->Name(), "udp cam");
  source.Start();
  EXPECT_TRUE(Shows(source, SourceState::Disconnected, "waiting for the sender"));
  {
    Sender sender("mpegts", url + "?pkt_size=1316");
    ASSERT_TRUE(Connected(source));
    EXPECT_TRUE(Delivers(source));
    auto lease = FrameLease::TryAcquireLatest(source.Ring(), 0);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease.View().Format.Pixel, PixelFormat::Nv12);
    EXPECT_EQ(lease.View().Format.Width, 320);
    EXPECT_EQ(lease.View().Format.Height, 180);
    // Sound at 48 kHz: a second's worth arrives.
    const int64_t before = source.Audio()->Ring().FramesWritten();
    EXPECT_TRUE(Eventually([&] { return source.Audio()->Ring().FramesWritten() - before >= 48000; }));
  }
  // UDP never ends by itself: the watchdog notices the silence.
  EXPECT_TRUE(Shows(source, SourceState::Disconnected, "the sender stopped", true));
  Sender again("mpegts", url + "?pkt_size=1316");
  EXPECT_TRUE(Connected(source));
  EXPECT_TRUE(Delivers(source, 3));
  source.Dispose();
}

TEST_F(NetworkSourceTest, SrtListenerNoticesAFrozenCallerAndTakesTheNextOne) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string listen = "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=120000";
  const std::string call = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120000&pkt_size=1316";
  NetworkSource source("srt cam", listen, 320, 180, {30, 1}, Ffmpeg());
  source.Start();
  EXPECT_TRUE(Shows(source, SourceState::Disconnected, "waiting for the sender"));
  {
    Sender frozen("mpegts", call);
    ASSERT_TRUE(Connected(source));
    kill(frozen.Pid(), SIGSTOP);
    // The watchdog and SRT's own peer time-out both take 5 s: whichever ends the attempt, a line
    // in the status is ffmpeg's.
    EXPECT_TRUE(Shows(source, SourceState::Disconnected, "the sender stopped", true));
    const std::string error = source.LastError().value_or("");
    if (error != "the sender stopped") {
      EXPECT_EQ(error.rfind("the sender stopped: srt://", 0), 0u) << error;
      EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
    }
  }
  Sender next("mpegts", call);
  EXPECT_TRUE(Connected(source));
  source.Dispose();
}

TEST_F(NetworkSourceTest, SrtCallerReachesAListeningSenderAndCallsAgainAfterItLeft) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string where = "srt://127.0.0.1:" + std::to_string(port);
  const std::string phrase = "SECRETPHRASE" + std::to_string(getpid());
  const std::string listen = where + "?mode=listener&latency=120000&pkt_size=1316&passphrase=" + phrase;
  NetworkSource source("srt caller", where + "?latency=120000&passphrase=" + phrase, 320, 180, {30, 1}, Ffmpeg());
  EXPECT_FALSE(source.Listener());
  auto sender = std::make_unique<Sender>("mpegts", listen);
  source.Start();
  ASSERT_TRUE(Connected(source));
  EXPECT_TRUE(Delivers(source, 3));
  sender.reset();  // killed: no goodbye reaches the caller
  EXPECT_TRUE(Shows(source, SourceState::Disconnected, "the sender stopped", true));
  // Nobody listens now: each call fails with ffmpeg's line, the pass phrase masked in every status.
  std::string error;
  EXPECT_TRUE(Eventually([&] {
    error = source.LastError().value_or("");
    EXPECT_EQ(error.find(phrase), std::string::npos) << error;
    return error.rfind(where + "?latency=120000&passphrase=****", 0) == 0;
  })) << error;
  // Between calls the source shows Disconnected, during one Starting: never Connected.
  EXPECT_NE(source.State(), SourceState::Connected);
  Sender back("mpegts", listen);
  EXPECT_TRUE(Connected(source));
  EXPECT_TRUE(Delivers(source, 3));
  source.Dispose();
}

TEST_F(NetworkSourceTest, HttpCallerConnectsAndReportsTheSenderGone) {
  const int port = FreePort(SOCK_STREAM);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
  auto sender = std::make_unique<Sender>("mpegts", url, false, std::vector<std::string>{"-listen", "1"});
  NetworkSource source("http cam", url, 320, 180, {30, 1}, Ffmpeg());
  EXPECT_FALSE(source.Listener());
  source.Start();
  ASSERT_TRUE(Connected(source));
  EXPECT_TRUE(Delivers(source, 3));
  sender.reset();
  EXPECT_TRUE(Shows(source, SourceState::Disconnected, "the sender stopped", true));
  // Nobody listens any more: refused at once, retried.
  EXPECT_TRUE(Eventually([&] { return source.LastError().value_or("").find("Connection refused") != std::string::npos; }))
      << source.LastError().value_or("");
  source.Dispose();
}

TEST_F(NetworkSourceTest, HlsPlaylistConnectsFreezesAndComesBack) {
  char pattern[] = "/tmp/brenic-hls-test-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const int port = FreePort(SOCK_STREAM);
  {
    FolderServer server(folder, port);
    ASSERT_TRUE(server.Ready()) << "python3 -m http.server on port " << port;
    const std::vector<std::string> hls = {"-hls_time", "1", "-hls_list_size", "4", "-hls_flags", "delete_segments"};
    const std::string playlist = folder + "/live.m3u8";
    auto sender = std::make_unique<Sender>("hls", playlist, false, hls);
    NetworkSource source("hls cam", "http://127.0.0.1:" + std::to_string(port) + "/live.m3u8", 320, 180, {30, 1},
                         Ffmpeg());
    EXPECT_FALSE(source.Listener());
    source.Start();  // until the first segment is written the server answers 404, and the input retries
    ASSERT_TRUE(Connected(source));
    EXPECT_TRUE(Delivers(source));
    EXPECT_FALSE(ShowsPlainLuma(source, 235));  // the test pattern tells the senders apart
    const int64_t before = source.Audio()->Ring().FramesWritten();
    EXPECT_TRUE(Eventually([&] { return source.Audio()->Ring().FramesWritten() - before >= 48000; }));
    // A killed sender leaves a live playlist that never changes: ffmpeg would wait on it for ever.
    sender.reset();
    EXPECT_TRUE(Shows(source, SourceState::Disconnected, "the sender stopped", true));
    // A new sender in plain white rewrites the playlist; its pictures come through (an attempt in
    // between may replay the frozen list's last segments first).
    Sender back("hls", playlist, false, hls, "color=c=white:size=320x240:rate=30");
    EXPECT_TRUE(Eventually([&] { return source.State() == SourceState::Connected && ShowsPlainLuma(source, 235); }));
    source.Dispose();
  }
  std::filesystem::remove_all(folder);
}

TEST_F(NetworkSourceTest, RtmpCallerThroughTheServerNeverShowsTheKey) {
  const char* server = std::getenv("BRENIC_TEST_RTMP_URL");
  if (server == nullptr) GTEST_SKIP() << "BRENIC_TEST_RTMP_URL is set by scripts/test.sh";
  const std::string url = std::string(server) + "/SECRETKEY" + std::to_string(getpid());
  auto sender = std::make_unique<Sender>("flv", url);
  NetworkSource source("rtmp cam", url, 320, 180, {30, 1}, Ffmpeg());
  source.Start();
  ASSERT_TRUE(Connected(source));
  EXPECT_TRUE(Delivers(source, 3));
  sender.reset();
  EXPECT_TRUE(Shows(source, SourceState::Disconnected, "the sender stopped", true));
  // ffmpeg names the address when its own time-out ends the attempt, or when a later attempt
  // finds nobody publishing: the key is masked in every status seen on the way.
  std::string error;
  EXPECT_TRUE(Eventually([&] {
    error = source.LastError().value_or("");
    EXPECT_EQ(error.find("SECRETKEY"), std::string::npos) << error;
    return error.find("/live/****") != std::string::npos;
  })) << error;
  source.Dispose();
}

TEST_F(NetworkSourceTest, RtspCameraWithBasicAuthAndAWrongPassword) {
  const int port = FreePort(SOCK_STREAM);
  platform::SpawnOptions options;
  options.capture_stderr = false;
  auto server = platform::ChildProcess::Spawn("/usr/bin/python3",
                                              {BRENIC_RTSP_SERVER, std::to_string(port), "admin", "hunter2"}, options);
  std::string ready;
  {
    platform::UniqueFd out = server->TakeStdout();
    char c;
    while (::read(out.Get(), &c, 1) == 1 && c != '\n') ready.push_back(c);
  }
  ASSERT_EQ(ready, "ready") << "gst-rtsp-server (python3-gi, gir1.2-gst-rtsp-server-1.0) is part of the setup";
  const std::string at = "@127.0.0.1:" + std::to_string(port) + "/cam";
  NetworkSource camera("rtsp cam", "RTSP://admin:hunter2" + at, 320, 180, {30, 1}, Ffmpeg());
  NetworkSource wrong("rtsp wrong", "rtsp://admin:letmein" + at, 320, 180, {30, 1}, Ffmpeg());
  camera.Start();
  wrong.Start();
  EXPECT_TRUE(Connected(camera));  // the scheme reached ffmpeg in lower case
  EXPECT_TRUE(Delivers(camera, 3));
  EXPECT_TRUE(Shows(wrong, SourceState::Disconnected,
                    "rtsp://****" + at + ": Server returned 401 Unauthorized (authorization failed)"));
  camera.Dispose();
  wrong.Dispose();
  server->KillTree();
}

TEST_F(NetworkSourceTest, SenderWithoutSoundIsFoundOnceThenPicturesFlow) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const int port = FreePort(SOCK_DGRAM);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    Sender sender("mpegts", url + "?pkt_size=1316", true);
    NetworkSource source("silent cam", url, 320, 180, {30, 1}, Ffmpeg());
    source.Start();
    ASSERT_TRUE(Connected(source));
    // The first attempt's complaint was read whole and switched the sound off at once: its text
    // never became the status.
    EXPECT_NE(source.LastError(), std::optional<std::string>("Output file #1 does not contain any stream"));
    EXPECT_TRUE(Delivers(source, 3));
    source.Dispose();
  }
}

TEST_F(NetworkSourceTest, MissingOrSilentFfmpeg) {
  NetworkSource missing("a", "rtmp://127.0.0.1:1/live/k", 320, 180, {30, 1}, [] { return std::nullopt; });
  missing.Start();
  EXPECT_TRUE(Shows(missing, SourceState::Error, "ffmpeg missing"));
  missing.Dispose();

  NetworkSource caller("b", "rtmp://127.0.0.1:1/live/k", 320, 180, {30, 1}, Ffmpeg("/bin/false"));
  NetworkSource listener("c", "udp://127.0.0.1:1", 320, 180, {30, 1}, Ffmpeg("/bin/false"));
  NetworkSource absent("d", "udp://127.0.0.1:1", 320, 180, {30, 1}, Ffmpeg("/nonexistent/ffmpeg"));
  caller.Start();
  listener.Start();
  absent.Start();
  EXPECT_TRUE(Shows(caller, SourceState::Disconnected, "no answer from the camera"));
  EXPECT_TRUE(Shows(listener, SourceState::Disconnected, "waiting for the sender"));
  EXPECT_TRUE(Shows(absent, SourceState::Disconnected, "cannot start /nonexistent/ffmpeg: No such file or directory"));
  caller.Dispose();
  listener.Dispose();
  absent.Dispose();
  EXPECT_EQ(Entries(runtime_), 0);
}

TEST_F(NetworkSourceTest, StopWhileListeningLeavesNoProcessFifoOrPort) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  NetworkSource source("udp cam", url, 320, 180, {30, 1}, Ffmpeg());
  source.Start();
  ASSERT_TRUE(Shows(source, SourceState::Disconnected, "waiting for the sender"));
  ASSERT_TRUE(Eventually([&] { return ProcessesWith(url) == 1; }));
  // It listens on 127.0.0.1 only: the same port on another loopback address stays free.
  ASSERT_TRUE(Eventually([&] { return !CanBind(SOCK_DGRAM, port); }));
  EXPECT_TRUE(CanBind(SOCK_DGRAM, port, "127.0.0.2"));
  source.Stop();
  EXPECT_EQ(source.State(), SourceState::Stopped);
  EXPECT_EQ(ProcessesWith(url), 0);
  EXPECT_TRUE(CanBind(SOCK_DGRAM, port));
  EXPECT_EQ(Entries(runtime_), 0);
  // And again.
  source.Start();
  ASSERT_TRUE(Shows(source, SourceState::Disconnected, "waiting for the sender"));
  Sender sender("mpegts", url + "?pkt_size=1316");
  EXPECT_TRUE(Connected(source));
  source.Stop();
  EXPECT_EQ(ProcessesWith(url + " "), 0);  // ours, not the sender's (which has ?pkt_size)
  source.Dispose();
}

TEST_F(NetworkSourceTest, StartStopRacesLeaveNoFfmpeg) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  NetworkSource source("race", url, 320, 180, {30, 1}, Ffmpeg());
  for (int i = 0; i < 200; ++i) {
    source.Start();
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 13)));
    source.Stop();
    ASSERT_EQ(source.State(), SourceState::Stopped);
  }
  EXPECT_EQ(ProcessesWith(url), 0);
  EXPECT_EQ(Entries(runtime_), 0);
  EXPECT_TRUE(CanBind(SOCK_DGRAM, port));
  source.Dispose();
}

}  // namespace
}  // namespace brenic::engine::capture::network
