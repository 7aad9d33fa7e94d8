// The screen commands over real output windows: a private Xvfb per test split into two monitors,
// the device on it, the video engine's screen set and the engine executor. A second X connection
// plays the user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host/commands/live_screens_target.h"
#include "host/commands/screens_commands.h"
#include "host/engine_executor.h"
#include "platform/x11/testing/split_screen.h"
#include "render/screen_set.h"
#include "render/tests/gpu_test_util.h"
#include "render/tests/screens/x_fixture.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using render::testing::WaitFor;
using render::testing::XFixture;

// Holds one test's screen stack; members are destroyed in reverse order, so the commands go first
// and the device (x or headless) goes last, outliving the set built on it.
struct Rig {
  std::unique_ptr<XFixture> x;
  std::unique_ptr<render::GpuDevice> headless;  // instead of x, for the failure without X
  std::unique_ptr<render::ScreenSet> set;
  EngineExecutor executor;
  std::mutex mu;
  std::vector<std::vector<std::string>> raised;  // guarded by mu
  std::unique_ptr<ScreensCommands> commands;

  // With with_x false, x stays null, so only tests that never touch rig.x may pass false.
  explicit Rig(bool with_x = true) {
    render::GpuDevice* device;
    if (with_x) {
      x = std::make_unique<XFixture>();  // 1280 x 720
      // Splits the 1280-wide screen at 640 into two monitors, which is why display 1 later reports
      // x 640.
      EXPECT_TRUE(platform::x11::testing::SplitScreen(*x->peer, 640));
      device = x->device.get();
    } else {
      headless = render::testing::HeadlessDevice();
      device = headless.get();
    }
    set = std::make_unique<render::ScreenSet>(*device);
    // The first two callbacks return a fixed name list and the number 1; the third records each
    // raise under mu, since it may run on another thread than the test.
    commands = std::make_unique<ScreensCommands>(std::make_unique<LiveScreensTarget>(
        *device, *set, executor, [] { return std::vector<std::string>{"Camera 1", "Stinger"}; }, [] { return 1; },
        [this](const std::vector<std::string>& keys) {
          std::lock_guard lock(mu);
          raised.push_back(keys);
        }));
  }
  // The executor and the commands are stopped before the set is disposed, so no queued work runs
  // against a disposed set.
  ~Rig() {
    executor.Stop();
    commands->Stop();
    set->Dispose();
  }

  // The text is parsed with json::parse, which throws on malformed input rather than returning an
  // error result.
  control::ApiResult Run(const char* type, const char* data) {
    const json::value v = json::parse(data);
    return commands->Handle(type, &v);
  }
  // Counts the windows in the set's current array at the moment of the call.
  size_t Windows() const { return set->Screens()->size(); }
  size_t Raised() {
    std::lock_guard lock(mu);
    return raised.size();
  }
};

// Twenty threads race to open a program window against a cap of four, so exactly four succeed and
// sixteen get too_many_screens; a failure with any other code counts as neither, and both totals
// then miss.
TEST(LiveScreensTest, TwentyConcurrentOpensLeaveFourWindows) {
  Rig rig;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      const auto r = rig.Run("screenOpen", R"({"kind":"program"})");
      if (r.Ok) {
        ++ok;
      } else if (r.Code == "too_many_screens") {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(refused.load(), 16);
  EXPECT_EQ(rig.Windows(), 4u);

  const auto closed = rig.Run("screenClose", R"({"all":true})");
  ASSERT_TRUE(closed.Ok);
  // Close-all answers with how many it closed; the windows leave the set later, so the count is
  // polled with WaitFor.
  EXPECT_EQ(json::serialize(*closed.Data), R"({"closed":4})");
  EXPECT_TRUE(rig.commands->ScreensJson().empty());
  EXPECT_TRUE(WaitFor([&] { return rig.Windows() == 0; }));
}

// A client asking for the list while windows open and close: each open or close replaces the
// window array, and a reader must keep the array it walks alive (AddressSanitizer saw one freed
// under it right after a close of all windows).
TEST(LiveScreensTest, TheListReadWhileWindowsOpenAndCloseStaysWhole) {
  Rig rig;
  std::atomic<int> reads{0};
  // The reader walks each snapshot until asked to stop; request_stop and join end it before the
  // rig is destroyed.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& screen : rig.commands->ScreensJson()) EXPECT_TRUE(screen.is_object());
      ++reads;
    }
  });
  // Four rounds of three opens and a close of all windows, each waiting for the set to empty, give
  // the reader many array swaps to race.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Run("screenOpen", R"({"kind":"program"})").Ok);
    ASSERT_TRUE(rig.Run("screenClose", R"({"all":true})").Ok);
    ASSERT_TRUE(WaitFor([&] { return rig.Windows() == 0; }));
  }
  reader.request_stop();
  reader.join();
  EXPECT_GT(reads.load(), 0);
}

// Display 1 is the right half, named RIGHT and not primary. A multiview opened there fills its 640
// width, and the later program window leaves only one window, of kind program, on display 1.
TEST(LiveScreensTest, DisplaysAndOneWindowPerDisplay) {
  Rig rig;
  const auto displays = rig.Run("displays", "{}");
  ASSERT_TRUE(displays.Ok);
  const auto& list = displays.Data->at("displays").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("name"), "RIGHT");
  EXPECT_EQ(list[1].at("x"), 640);
  EXPECT_EQ(list[1].at("primary"), false);

  const auto multiview = rig.Run("screenOpen", R"({"kind":"multiview","display":1})");
  ASSERT_TRUE(multiview.Ok) << multiview.Message.value_or("");
  EXPECT_EQ(multiview.Data->at("fullScreen"), true);
  EXPECT_EQ(multiview.Data->at("displayName"), "RIGHT");
  EXPECT_EQ(multiview.Data->at("w"), 640);
  const auto program = rig.Run("screenOpen", R"({"kind":"program","display":1})");
  ASSERT_TRUE(program.Ok);
  EXPECT_EQ(rig.Windows(), 1u);
  const auto section = rig.commands->Section("screens");
  ASSERT_EQ(section->as_array().size(), 1u);
  EXPECT_EQ(section->as_array()[0].at("kind"), "program");
  EXPECT_EQ(section->as_array()[0].at("display"), 1);

  // Index 7 is past the two displays, so the open is refused with display_not_found.
  const auto missing = rig.Run("screenOpen", R"({"kind":"program","display":7})");
  EXPECT_EQ(missing.Code.value_or(""), "display_not_found");
  EXPECT_EQ(missing.Message.value_or(""), "no such screen");
}

TEST(LiveScreensTest, AWindowTheUserClosesIsPrunedAndAnnounced) {
  Rig rig;
  const auto opened = rig.Run("screenOpen", R"({"kind":"preview"})");
  ASSERT_TRUE(opened.Ok);
  const size_t before = rig.Raised();
  const uint32_t window = (*rig.set->Screens())[0]->WindowId();
  // Builds the WM_DELETE_WINDOW client message a window manager sends on close, with format 32
  // because the payload is 32-bit atoms, and sends it over the second connection; the set must
  // drop the window and raise a change.
  xcb_client_message_event_t msg{};
  msg.response_type = XCB_CLIENT_MESSAGE;
  msg.format = 32;
  msg.window = window;
  msg.type = rig.x->peer->InternAtom("WM_PROTOCOLS");
  msg.data.data32[0] = rig.x->peer->InternAtom("WM_DELETE_WINDOW");
  rig.x->Send(window, XCB_EVENT_MASK_NO_EVENT, &msg);
  ASSERT_TRUE(WaitFor([&] { return rig.Windows() == 0 && rig.Raised() > before; }));
  EXPECT_TRUE(rig.commands->ScreensJson().empty());
}

TEST(LiveScreensTest, WithoutAnXDisplayListingAndOpeningFail) {
  ::unsetenv("DISPLAY");
  Rig rig(false);
  const auto r = rig.Run("screenOpen", R"({"kind":"program"})");
  EXPECT_EQ(r.Code.value_or(""), "screen_error");
  EXPECT_EQ(r.Message.value_or(""), "screen window failed: no X display");
  EXPECT_EQ(rig.Windows(), 0u);
  const auto displays = rig.Run("displays", "{}");
  EXPECT_EQ(displays.Code.value_or(""), "display_error");
  EXPECT_EQ(displays.Message.value_or(""), "no X display");
}

}  // namespace
}  // namespace brenic::engine::host
