/*
 * End-to-end tests of ScreenCaptureSource against test X servers. They cover device parsing and
 * validation, and failure without a display. They cover screen and window capture fitted into the
 * canvas, updates driven by damage, resize and the pointer, and re-publishing while idle. They
 * also cover a dropped re-publish when every slot is leased, Disconnected on a closed window or a
 * dead server, and Start/Stop cycles that leak no descriptors or X clients. Frames are read from
 * the source's ring through Latest, and helper windows come from TestWindow.
 */
#include "capture/screen/screen_capture_source.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/screen/tests/test_window.h"
#include "platform/x11/testing/split_screen.h"
#include "platform/x11/xcb_connection.h"

namespace brenic::engine::capture::screen {
namespace {

using testing::Eventually;
using testing::Latest;
using testing::Near;
using testing::Picture;
using testing::Server;
using testing::TestWindow;

// Waits until Latest yields a picture for `after`; the result is empty if Eventually gives up.
std::optional<Picture> Newest(ScreenCaptureSource& source, int64_t after = 0) {
  std::optional<Picture> picture;
  Eventually([&] { return (picture = Latest(source.Ring(), after)).has_value(); });
  return picture;
}

// Waits until the newest frame passes a check.
bool FrameShows(ScreenCaptureSource& source, const std::function<bool(const Picture&)>& check) {
  return Eventually([&] {
    auto p = Latest(source.Ring());
    return p && check(*p);
  });
}

// Counts the entries in /proc/self/fd apart from dot entries; the directory's own descriptor is
// counted on every call alike.
int OpenFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Number of X clients according to X-Resource, or -1 without a display or a reply.
int XClients() {
  auto conn = platform::x11::XcbConnection::Open();
  if (!conn) return -1;
  auto* r = xcb_res_query_clients_reply(conn->Get(), xcb_res_query_clients(conn->Get()), nullptr);
  const int n = r ? static_cast<int>(r->num_clients) : -1;
  std::free(r);
  return n;
}

TEST(ScreenCaptureSourceTest, ParseAndValidate) {
  using D = ScreenCaptureSource::Device;
  // Covers any-case prefixes, trimmed space, a '+' sign, id 0, and rejects for a negative,
  // non-numeric, malformed, unknown, empty or overflowing id.
  const std::pair<const char*, D> parse[] = {
      {"SCREEN://1", {"screen", 1}},   {"window:// 42 ", {"window", 42}}, {"screen://+3", {"screen", 3}},
      {"Window://0", {"window", 0}},   {"window://-5", {}},               {"screen://abc", {}},
      {"screen:/1", {}},               {"webcam://1", {}},                {"screen://", {}},
      {"screen://99999999999999999999", {}},
  };
  for (const auto& [text, want] : parse) EXPECT_EQ(ScreenCaptureSource::Parse(text), want) << text;

  Server();
  TestWindow live({"--title", "live"});
  uint32_t gone_id;
  {
    TestWindow gone({});
    gone_id = gone.Id();
  }
  const std::pair<std::string, std::optional<std::string>> validate[] = {
      {"camera 1", "screen://N or window://HANDLE"},
      {"screen://0", std::nullopt},
      {"screen://7", "no such screen"},
      {live.Device(), std::nullopt},
      {"window://" + std::to_string(gone_id), "the window is closed"},
      {"window://0", "the window is closed"},
  };
  for (const auto& [text, want] : validate) EXPECT_EQ(ScreenCaptureSource::Validate(text), want) << text;

  // With DISPLAY unset no connection opens, so Validate, Supported and Start all fail.
  const std::string display = getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(ScreenCaptureSource::Validate("screen://0"), "screen capture is not supported here (no X11 display)");
  EXPECT_FALSE(ScreenCaptureSource::Supported());
  ScreenCaptureSource headless("cam", "screen://0", 640, 360, {30, 1});
  headless.Start();
  EXPECT_EQ(headless.State(), SourceState::Error);
  // Start prefixes the open error with "screen capture: ".
  EXPECT_EQ(headless.LastError(), "screen capture: screen capture is not supported here (no X11 display)");
  headless.Dispose();
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(ScreenCaptureSource::Supported());
}

TEST(ScreenCaptureSourceTest, ScreenIsFittedIntoAnEvenCanvas) {
  Server();
  TestWindow red({"--title", "red", "--size", "400x300", "--pos", "0,0", "--color", "FF0000"});
  // 1279 x 721 rounds down to the even 1278 x 720.
  ScreenCaptureSource source("cam", "screen://0", 1279, 721, {30, 1});
  EXPECT_EQ(source.Format().Width, 1278);
  EXPECT_EQ(source.Format().Height, 720);
  EXPECT_EQ(source.Format().Pixel, PixelFormat::Bgra);
  EXPECT_EQ(source.Kind(), "screen");
  source.Start();
  EXPECT_TRUE(Eventually([&] { return source.State() == SourceState::Connected; }));
  std::optional<Picture> p = Newest(source);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->format, source.Format());
  EXPECT_TRUE(Near(p->At(100, 100), 255, 0, 0));  // the window, scaled by 2/3
  EXPECT_TRUE(Near(p->At(600, 400), 0, 0, 0));    // black root
  EXPECT_EQ(p->At(600, 400).a, 255);

  red.Do("color 00FF00");  // DAMAGE on the root sees it
  EXPECT_TRUE(FrameShows(source, [](const Picture& q) { return Near(q.At(100, 100), 0, 255, 0); }));
  source.Stop();
  EXPECT_EQ(source.State(), SourceState::Stopped);
  source.Dispose();
}

TEST(ScreenCaptureSourceTest, SecondMonitorShowsTheRightHalf) {
  Server();
  platform::x11::testing::XvfbServer own("1920x1080x24");
  const std::string shared = getenv("DISPLAY");
  setenv("DISPLAY", own.Display().c_str(), 1);
  {
    auto conn = platform::x11::XcbConnection::Open();
    ASSERT_TRUE(conn);
    // Splits this server into two monitors at x 960.
    ASSERT_TRUE(platform::x11::testing::SplitScreen(*conn, 960));
    TestWindow left({"--title", "left", "--size", "960x1080", "--pos", "0,0", "--color", "0000FF"});
    TestWindow right({"--title", "right", "--size", "960x1080", "--pos", "960,0", "--color", "00FF00"});
    // Two monitors exist, so index 2 is out of range.
    EXPECT_EQ(ScreenCaptureSource::Validate("screen://2"), "no such screen");
    ScreenCaptureSource source("cam", "screen://1", 640, 360, {30, 1});
    source.Start();
    std::optional<Picture> p = Newest(source);
    ASSERT_TRUE(p);
    // 960 x 1080 in 640 x 360: 320 x 360 in the middle.
    EXPECT_TRUE(Near(p->At(320, 180), 0, 255, 0));
    EXPECT_TRUE(Near(p->At(160, 100), 0, 255, 0));  // the pointer rests at the left edge's middle
    EXPECT_TRUE(Near(p->At(479, 180), 0, 255, 0));
    // Column 480 is the first of the right bar: 160 + 320.
    EXPECT_TRUE(Near(p->At(480, 180), 0, 0, 0));
    EXPECT_TRUE(Near(p->At(100, 180), 0, 0, 0));
    source.Dispose();
  }
  setenv("DISPLAY", shared.c_str(), 1);
}

TEST(ScreenCaptureSourceTest, WindowIsCapturedThroughCoverResizeCursorAndIdle) {
  Server();
  TestWindow target({"--title", "target", "--size", "400x400", "--pos", "100,100", "--color", "FF0000"});
  // Covers the target exactly, yet the target's own contents must still be captured.
  TestWindow cover({"--title", "cover", "--size", "400x400", "--pos", "100,100", "--color", "00FF00"});
  ScreenCaptureSource source("cam", target.Device(), 640, 360, {30, 1});
  source.Start();
  // Covered, yet captured; 400 x 400 becomes 360 x 360 at x 140.
  EXPECT_TRUE(FrameShows(source, [](const Picture& q) { return Near(q.At(320, 180), 255, 0, 0); }));
  std::optional<Picture> p = Latest(source.Ring());
  // Column 139 is the last of the left bar: (640 - 360) / 2 = 140.
  EXPECT_TRUE(Near(p->At(139, 180), 0, 0, 0));
  EXPECT_TRUE(Near(p->At(140, 20), 255, 0, 0));
  EXPECT_TRUE(Near(p->At(499, 180), 255, 0, 0));
  EXPECT_TRUE(Near(p->At(500, 180), 0, 0, 0));
  EXPECT_EQ(source.State(), SourceState::Connected);

  target.Do("color 0000FF");
  EXPECT_TRUE(FrameShows(source, [](const Picture& q) { return Near(q.At(320, 180), 0, 0, 255); }));

  // 800 x 200 fits as 640 x 160 at y 100.
  target.Do("resize 800 200");
  // s = min(640/800, 360/200) = 0.8 gives 640 x 160 at y0 = 100; row 50 is a bar and row 101 is
  // inside.
  EXPECT_TRUE(FrameShows(source, [](const Picture& q) {
    return Near(q.At(5, 180), 0, 0, 255) && Near(q.At(320, 50), 0, 0, 0) && Near(q.At(320, 101), 0, 0, 255);
  }));

  // Nothing changes: the last picture is written again and again.
  const int64_t seq = Latest(source.Ring())->seq;
  // At least four newer frames must appear without any change on screen.
  EXPECT_TRUE(Eventually([&] { return Latest(source.Ring(), seq + 4).has_value(); }));

  // The pointer over the window's centre (window point 400, 100) is drawn at canvas 320, 180.
  {
    auto conn = platform::x11::XcbConnection::Open();
    // Root 500,200 is window point 400,100, since the window sits at 100,100; scaled by 0.8 with
    // y0 = 100, that is canvas 320,180.
    xcb_warp_pointer(conn->Get(), XCB_NONE, conn->Screen()->root, 0, 0, 0, 0, 500, 200);
    xcb_flush(conn->Get());
    std::free(xcb_get_input_focus_reply(conn->Get(), xcb_get_input_focus(conn->Get()), nullptr));
  }
  EXPECT_TRUE(FrameShows(source, [](const Picture& q) {
    // Any pixel in the 30 x 30 block around that point that differs from blue by more than 30
    // shows the cursor.
    for (int y = 165; y < 195; ++y)
      for (int x = 305; x < 335; ++x)
        if (!Near(q.At(x, y), 0, 0, 255, 30)) return true;
    return false;
  }));

  // Unmapped (minimised): the last picture stays and is still re-published.
  target.Do("unmap");
  // Re-publishing goes on while the window is unmapped, and the state stays Connected.
  const int64_t before = Latest(source.Ring())->seq;
  EXPECT_TRUE(Eventually([&] { return Latest(source.Ring(), before + 3).has_value(); }));
  EXPECT_EQ(source.State(), SourceState::Connected);
  target.Do("map");
  target.Do("color FFFFFF");
  EXPECT_TRUE(FrameShows(source, [](const Picture& q) { return Near(q.At(10, 180), 255, 255, 255); }));
  source.Dispose();
}

TEST(ScreenCaptureSourceTest, ARepublishTheRingCannotTakeIsDroppedAndTheCaptureGoesOn) {
  Server();
  TestWindow still({"--title", "still", "--size", "200x200", "--color", "00FFFF"});
  ScreenCaptureSource source("cam", still.Device(), 320, 180, {30, 1});
  source.Start();
  // A stuck consumer holds every slot, so the next re-publish of the still picture finds none.
  std::vector<FrameLease> held;
  int64_t seq = 0;
  // Leases every active slot in turn, each newer than the last, so a stuck consumer holds them
  // all.
  for (int i = 0; i < source.Ring()->ActiveSlots(); ++i) {
    FrameLease lease;
    ASSERT_TRUE(
        Eventually([&] { return static_cast<bool>(lease = FrameLease::TryAcquireLatest(source.Ring(), seq)); }));
    seq = lease.View().Seq;
    held.push_back(std::move(lease));
  }
  const int64_t dropped = source.Stats()->Dropped;
  // The next re-publish finds no free slot and is counted as dropped.
  EXPECT_TRUE(Eventually([&] { return source.Stats()->Dropped > dropped; }));
  held.clear();
  // Once the leases are released, newer frames appear again.
  EXPECT_TRUE(Eventually([&] { return Latest(source.Ring(), seq).has_value(); }));
  EXPECT_EQ(source.State(), SourceState::Connected);
  source.Dispose();
}

TEST(ScreenCaptureSourceTest, ClosedWindowDisconnectsAndStopsRepublishing) {
  Server();
  auto window = std::make_unique<TestWindow>(std::vector<std::string>{"--title", "short-lived"});
  ScreenCaptureSource source("cam", window->Device(), 640, 360, {30, 1});
  source.Start();
  ASSERT_TRUE(Eventually([&] { return source.State() == SourceState::Connected; }));
  window->Do("destroy");
  EXPECT_TRUE(Eventually([&] { return source.State() == SourceState::Disconnected; }));
  EXPECT_EQ(source.LastError(), "the window was closed");
  const int64_t seq = Latest(source.Ring())->seq;
  // 400 ms spans several republish periods, yet no new frame may appear after Disconnected.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(Latest(source.Ring(), seq).has_value());
  source.Stop();
  EXPECT_EQ(source.State(), SourceState::Stopped);
  source.Dispose();
}

TEST(ScreenCaptureSourceTest, ServerGoneDisconnectsAndStopReturns) {
  Server();
  auto own = std::make_unique<platform::x11::testing::XvfbServer>("640x480x24");
  const std::string shared = getenv("DISPLAY");
  setenv("DISPLAY", own->Display().c_str(), 1);
  ScreenCaptureSource source("cam", "screen://0", 640, 360, {30, 1});
  source.Start();
  // DISPLAY is restored at once, since the source already has its own connection to the private
  // server.
  setenv("DISPLAY", shared.c_str(), 1);
  ASSERT_TRUE(Eventually([&] { return source.State() == SourceState::Connected; }));
  // Killing the server takes the same Disconnected path and message as a closed window.
  own->Kill();
  EXPECT_TRUE(Eventually([&] { return source.State() == SourceState::Disconnected; }));
  EXPECT_EQ(source.LastError(), "the window was closed");
  source.Stop();
  EXPECT_EQ(source.State(), SourceState::Stopped);
  source.Dispose();
}

TEST(ScreenCaptureSourceTest, StartStopCyclesLeaveNoClientDescriptorOrThread) {
  Server();
  TestWindow window({"--title", "busy", "--color", "FF00FF"});
  ScreenCaptureSource source("cam", window.Device(), 320, 180, {30, 1});
  source.Start();  // warm-up: libraries open what they keep
  ASSERT_TRUE(Eventually([&] { return source.State() == SourceState::Connected; }));
  source.Stop();
  const int fds = OpenFds();
  const int clients = XClients();
  for (int i = 0; i < 200; ++i) {
    source.Start();
    // Only every 20th cycle waits for Connected; the others stop while the thread may still be
    // starting.
    if (i % 20 == 0) {
      ASSERT_TRUE(Eventually([&] { return source.State() == SourceState::Connected; }));
    }
    source.Stop();
    ASSERT_EQ(source.State(), SourceState::Stopped);
  }
  EXPECT_EQ(OpenFds(), fds);
  // Polled, because the server drops closed clients some time after the sockets close.
  EXPECT_TRUE(Eventually([&] { return XClients() == clients; }));
  source.Dispose();
}

}  // namespace
}  // namespace brenic::engine::capture::screen
