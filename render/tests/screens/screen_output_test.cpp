// Output windows against a real X server: a private Xvfb per test (its own display), the device on
// that server's EGL display, and a second X connection that plays the user and the window manager.
#include "render/screen_output.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/gl/gpu_context.h"
#include "platform/x11/testing/xvfb_server.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"
#include "render/gpu_device.h"
#include "render/tests/gpu_test_util.h"
#include "render/tests/screens/x_fixture.h"

namespace brenic::engine::render {
namespace {

using testing::WaitFor;
using testing::XFixture;

// The pixels read back expect red near the top and blue near the bottom, so a vertically flipped
// picture fails.
TEST(ScreenOutputTest, WindowedOutputShowsItsPictureUpright) {
  XFixture f;
  // With no display given, the window opens at 960 x 540.
  ScreenOutput out(*f.device, ScreenKind::Program, std::nullopt, "Brenic Live — Program");
  EXPECT_FALSE(out.Closed());
  EXPECT_EQ(out.Width(), 960);
  EXPECT_EQ(out.Height(), 540);
  EXPECT_EQ(f.Property(out.WindowId(), "_NET_WM_NAME", "UTF8_STRING"), "Brenic Live — Program");
  // WM_CLASS holds two NUL-terminated names, so the expected string is built with an explicit
  // length of 26 (two times 12 letters plus a NUL) to keep the embedded NULs.
  EXPECT_EQ(f.Property(out.WindowId(), "WM_CLASS", "STRING"), std::string("BrenicScreen\0BrenicScreen\0", 26));
  const auto geometry = f.Geometry(out.WindowId());
  EXPECT_EQ(geometry.width, 960);
  EXPECT_EQ(geometry.height, 540);
  // Draws one frame per poll until three have been presented, and only then reads pixels back.
  ASSERT_TRUE(WaitFor([&] {
    f.DrawFrame(out);
    return out.Presented() >= 3;
  }));
  EXPECT_EQ(f.Pixel(out.WindowId(), 10, 5), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(f.Pixel(out.WindowId(), 950, 530), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(out.Error(), "");
}

TEST(ScreenOutputTest, FullScreenCoversTheDisplay) {
  XFixture f;
  const auto displays = ScreenOutput::Displays();
  // The private Xvfb offers a single display, reported as primary; later checks show it is 1280 x
  // 720.
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_TRUE(displays[0].Primary);
  ScreenOutput out(*f.device, ScreenKind::Multiview, displays[0], "Brenic Live — Multiview");
  const auto geometry = f.Geometry(out.WindowId());
  EXPECT_EQ(geometry.x, 0);
  EXPECT_EQ(geometry.width, 1280);
  EXPECT_EQ(geometry.height, 720);
  EXPECT_EQ(out.Width(), 1280);
  // _NET_WM_STATE is a list of 32-bit atoms; exactly one entry, the fullscreen atom, is expected.
  const std::string state = f.Property(out.WindowId(), "_NET_WM_STATE", "ATOM");
  ASSERT_EQ(state.size(), 4u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(state.data()), f.peer->InternAtom("_NET_WM_STATE_FULLSCREEN"));
  ASSERT_TRUE(WaitFor([&] {
    f.DrawFrame(out);
    return out.Presented() >= 2;
  }));
  EXPECT_EQ(f.Pixel(out.WindowId(), 640, 10), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(f.Pixel(out.WindowId(), 640, 710), (std::array<int, 3>{0, 0, 255}));
}

TEST(ScreenOutputTest, TheUserOrAnotherClientClosesTheWindowOnce) {
  enum class How { Escape, CloseBox, Destroyed };
  // Each of three ways of closing must fire the handler exactly once, leave the output closed and
  // refuse new frames; a later Dispose must not fire it again.
  for (How how : {How::Escape, How::CloseBox, How::Destroyed}) {
    SCOPED_TRACE(static_cast<int>(how));
    XFixture f;
    ScreenOutput out(*f.device, ScreenKind::Preview, std::nullopt, "Brenic Live — Preview");
    std::atomic<int> closed{0};
    out.AddWindowClosed([&](ScreenOutput& o) {
      EXPECT_EQ(&o, &out);
      ++closed;
    });
    const uint32_t window = out.WindowId();
    switch (how) {
      case How::Escape: {
        xcb_key_press_event_t key{};
        key.response_type = XCB_KEY_PRESS;
        key.detail = 9;  // Escape on Xvfb's keymap
        key.event = window;
        key.root = f.peer->Screen()->root;
        key.same_screen = 1;
        f.Send(window, XCB_EVENT_MASK_KEY_PRESS, &key);
        break;
      }
      case How::CloseBox: {
        // A WM_DELETE_WINDOW client message, the form a window manager sends for its close button.
        xcb_client_message_event_t msg{};
        msg.response_type = XCB_CLIENT_MESSAGE;
        msg.format = 32;
        msg.window = window;
        msg.type = f.peer->InternAtom("WM_PROTOCOLS");
        msg.data.data32[0] = f.peer->InternAtom("WM_DELETE_WINDOW");
        // With an empty event mask, X delivers a sent event to the client that created the window.
        f.Send(window, XCB_EVENT_MASK_NO_EVENT, &msg);
        break;
      }
      case How::Destroyed:
        // Destroyed from the second connection, as another client could do.
        xcb_destroy_window(f.peer->Get(), window);
        xcb_flush(f.peer->Get());
        break;
    }
    ASSERT_TRUE(WaitFor([&] { return closed.load() == 1; }));
    EXPECT_TRUE(out.Closed());
    EXPECT_FALSE(out.BeginFrame().has_value());
    out.Dispose();
    EXPECT_EQ(closed.load(), 1);
  }
}

TEST(ScreenOutputTest, DisposeRaisesNothingAndWorksInsideTheHandler) {
  XFixture f;
  {
    ScreenOutput out(*f.device, ScreenKind::Program, std::nullopt, "a");
    std::atomic<int> closed{0};
    out.AddWindowClosed([&](ScreenOutput&) { ++closed; });
    // Disposing twice raises nothing and never calls the handler.
    out.Dispose();
    out.Dispose();
    EXPECT_TRUE(out.Closed());
    EXPECT_EQ(closed.load(), 0);
  }
  // The host's handler drops the screen, which disposes it, on the window thread itself.
  auto out = std::make_shared<ScreenOutput>(*f.device, ScreenKind::Program, std::nullopt, "b");
  std::atomic<bool> handled{false};
  // After out.reset() the only owner is holder, which the handler drops, so the output is
  // destroyed while its own handler is still running on the window thread.
  std::shared_ptr<ScreenOutput> holder = out;
  out->AddWindowClosed([&](ScreenOutput& o) {
    o.Dispose();
    holder.reset();
    handled = true;
  });
  const uint32_t window = out->WindowId();
  out.reset();
  xcb_destroy_window(f.peer->Get(), window);
  xcb_flush(f.peer->Get());
  ASSERT_TRUE(WaitFor([&] { return handled.load(); }));
}

TEST(ScreenOutputTest, FollowsTheWindowSizeAndCountsFramesItNeverShowed) {
  XFixture f;
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  // The last argument is a hook on the window thread; while hold is set it spins there and sets
  // held, which stalls presenting.
  ScreenOutput out(*f.device, ScreenKind::Program, std::nullopt, "size", [&] {
    while (hold) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint32_t window = out.WindowId();
  const uint32_t size[] = {400, 300};
  xcb_configure_window(f.peer->Get(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_flush(f.peer->Get());
  // Polls until a begun frame reports the new 400 x 300 size; each begun frame is ended again.
  ASSERT_TRUE(WaitFor([&] {
    auto t = out.BeginFrame();
    if (t) out.EndFrame();
    return t && t->Width == 400 && t->Height == 300;
  }));
  EXPECT_EQ(out.Width(), 400);
  // Minimised (unmapped): nothing changes.
  xcb_unmap_window(f.peer->Get(), window);
  xcb_flush(f.peer->Get());
  // While unmapped, the output still hands out frames at the last size.
  for (int i = 0; i < 5; ++i) {
    auto t = out.BeginFrame();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Width, 400);
    out.EndFrame();
  }
  xcb_map_window(f.peer->Get(), window);
  const uint32_t bigger[] = {500, 320};
  xcb_configure_window(f.peer->Get(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, bigger);
  xcb_flush(f.peer->Get());
  ASSERT_TRUE(WaitFor([&] {
    f.DrawFrame(out);
    return out.Width() == 500 && out.Height() == 320;
  }));
  const int64_t presented = out.Presented();
  ASSERT_TRUE(WaitFor([&] {
    f.DrawFrame(out);
    return out.Presented() > presented;
  }));
  // The window thread held: finished frames pile up and replace each other.
  hold = true;
  ASSERT_TRUE(WaitFor([&] {
    f.DrawFrame(out);
    return held.load();
  }));
  // Read only once held confirms the stall, so all five draws below happen while nothing is
  // presented and must raise the count.
  const int64_t skipped = out.Skipped();
  for (int i = 0; i < 5; ++i) f.DrawFrame(out);
  EXPECT_GT(out.Skipped(), skipped);
  // Released so the window thread can go on before the output is destroyed.
  hold = false;
}

TEST(ScreenOutputTest, FailedOpensSayWhyAndStillUseAnId) {
  XFixture f;
  ScreenOutput first(*f.device, ScreenKind::Program, std::nullopt, "first");
  // A display whose geometry makes window creation fail; the message carries the number reported
  // for the failed create.
  DisplayInfo flat{0, "flat", 0, 0, 0, 100, false};
  try {
    ScreenOutput bad(*f.device, ScreenKind::Program, flat, "bad");
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CreateWindow failed: 2");
  }
  ScreenOutput third(*f.device, ScreenKind::Preview, std::nullopt, "third");
  // The failed open still took an id, so the third output's id is two past the first.
  EXPECT_EQ(third.Id(), first.Id() + 2);

  auto headless = testing::HeadlessDevice();
  try {
    ScreenOutput none(*headless, ScreenKind::Program, std::nullopt, "none");
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "screen window failed: no X display");
  }
  // The fixture device's context is made current again after the headless device is disposed, so
  // later GL work in teardown runs on it.
  headless->Dispose();
  f.device->Context()->MakeCurrent();
}

TEST(ScreenOutputTest, AServerThatDiesClosesTheWindow) {
  XFixture f;
  ScreenOutput out(*f.device, ScreenKind::Program, std::nullopt, "dies");
  std::atomic<int> closed{0};
  out.AddWindowClosed([&](ScreenOutput&) { ++closed; });
  ASSERT_TRUE(WaitFor([&] {
    f.DrawFrame(out);
    return out.Presented() >= 1;
  }));
  // Kills the Xvfb process while the output is live; the output must notice and close itself.
  f.server->Kill();
  // A swap that was running when the server went away may block for a while before it returns.
  ASSERT_TRUE(WaitFor([&] { return out.Closed(); }, std::chrono::seconds(180)));
  EXPECT_FALSE(out.BeginFrame().has_value());
  out.Dispose();
  // The handler may run once or not at all here, but never twice.
  EXPECT_LE(closed.load(), 1);
}

}  // namespace
}  // namespace brenic::engine::render
