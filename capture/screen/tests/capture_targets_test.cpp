/*
 * Checks the target list from ScreenCaptureSource::Targets on the test X server. Helper windows
 * differ in size, override, mapping, transient owner, title, type, hidden state and PID property,
 * and this process adds one window of its own. The list must hold the screen first, then only the
 * pickable windows, topmost first, with trimmed titles, program names and sizes. A second test
 * spawns xeyes to show the program name coming from the X client when no _NET_WM_PID is set.
 */
#include "capture/screen/capture_targets.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>

#include "capture/screen/screen_capture_source.h"
#include "capture/screen/tests/test_window.h"
#include "platform/x11/xcb_connection.h"

namespace brenic::engine::capture::screen {
namespace {

using testing::Server;
using testing::TestWindow;

// Only window entries count, so screen 0 cannot be mistaken for a window with id 0.
const CaptureTarget* Find(const std::vector<CaptureTarget>& list, int64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const CaptureTarget& t) { return t.Id == id && t.Kind == "window"; });
  return it == list.end() ? nullptr : &*it;
}

TEST(CaptureTargetsTest, ListsScreensThenPickableWindowsOnly) {
  Server();
  // The spaces around the title are expected to be trimmed from the listed name.
  TestWindow titled({"--title", "  Scoreboard  ", "--size", "400x300", "--pos", "10,20"});
  TestWindow small({"--title", "small", "--size", "100x50"});
  TestWindow override({"--title", "menu", "--override"});
  TestWindow unmapped({"--title", "later", "--unmapped"});
  TestWindow transient({"--title", "child", "--transient-for", std::to_string(titled.Id())});
  TestWindow untitled({});
  TestWindow utility({"--title", "palette", "--type", "utility"});
  // A dialog that carries a PID property is expected in the list, unlike the utility window.
  TestWindow dialog({"--title", "Question", "--type", "dialog", "--pid"});
  TestWindow hidden({"--title", "minimised", "--hidden"});
  TestWindow top({"--title", "top", "--size", "300x200"});
  // A window of this process.
  auto own = platform::x11::XcbConnection::Open();
  ASSERT_TRUE(own);
  const xcb_window_t mine = xcb_generate_id(own->Get());
  xcb_create_window(own->Get(), XCB_COPY_FROM_PARENT, mine, own->Screen()->root, 0, 0, 400, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, own->Screen()->root_visual, 0, nullptr);
  const char title[] = "engine window";
  xcb_change_property(own->Get(), XCB_PROP_MODE_REPLACE, mine, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                      title);
  xcb_map_window(own->Get(), mine);
  xcb_flush(own->Get());
  // A round trip, so the server has handled the create, title and map before the list is read.
  std::free(xcb_get_input_focus_reply(own->Get(), xcb_get_input_focus(own->Get()), nullptr));

  const std::vector<CaptureTarget> list = ScreenCaptureSource::Targets();
  ASSERT_FALSE(list.empty());
  // The first entry is screen 0 at the test server's 1920 x 1080.
  EXPECT_EQ(list[0], (CaptureTarget{"screen", 0, "screen", "", 1920, 1080}));
  EXPECT_EQ(list[0].Device(), "screen://0");

  const CaptureTarget* t = Find(list, titled.Id());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name, "Scoreboard");
  EXPECT_EQ(t->App, "brenic_x11_window");
  EXPECT_EQ(t->Width, 400);
  EXPECT_EQ(t->Height, 300);
  EXPECT_EQ(t->Device(), titled.Device());
  ASSERT_NE(Find(list, dialog.Id()), nullptr);
  // Too small, override-redirect, unmapped, transient, untitled, utility and hidden windows must
  // all be absent.
  for (const TestWindow* w : {&small, &override, &unmapped, &transient, &untitled, &utility, &hidden}) {
    EXPECT_EQ(Find(list, w->Id()), nullptr) << w->Id();
  }
  EXPECT_EQ(Find(list, mine), nullptr);
  // Topmost first: the last window made is above the first.
  const auto pos = [&](uint32_t id) { return Find(list, id) - list.data(); };
  EXPECT_LT(pos(top.Id()), pos(titled.Id()));
}

TEST(CaptureTargetsTest, ProgramNameComesFromTheXClientWithoutAPidProperty) {
  Server();
  // xeyes sets no _NET_WM_PID; X-Resource still knows its process.
  platform::SpawnOptions options;
  options.capture_stdout = options.capture_stderr = false;
  auto xeyes = platform::ChildProcess::Spawn("/usr/bin/xeyes", {"-geometry", "200x150+500+500"}, options);
  const CaptureTarget* found = nullptr;
  std::vector<CaptureTarget> list;
  // Polled, because xeyes maps its window some time after the spawn.
  ASSERT_TRUE(testing::Eventually([&] {
    list = ScreenCaptureSource::Targets();
    auto it = std::find_if(list.begin(), list.end(), [](const CaptureTarget& t) { return t.Name == "xeyes"; });
    found = it == list.end() ? nullptr : &*it;
    return found != nullptr;
  }));
  EXPECT_EQ(found->App, "xeyes");
  xeyes->KillTree();
}

}  // namespace
}  // namespace brenic::engine::capture::screen
