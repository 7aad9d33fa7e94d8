/*
 * Tests the EDID name parser on hand-built blocks. It also tests the display list against a
 * private Xvfb server, first as the server starts and then after its screen is split into two
 * RandR monitors. It checks that an empty name, an unreachable server or an unset DISPLAY gives no
 * connection and no displays.
 */
#include "platform/x11/displays.h"

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/x11/testing/split_screen.h"
#include "platform/x11/testing/xvfb_server.h"
#include "platform/x11/xcb_connection.h"

namespace brenic::platform::x11 {
namespace {

// Builds a 128-byte block with the descriptors from byte 54 on, 18 bytes apart. Each has its tag
// at offset 3 and its text from offset 5, cut or padded with spaces to 13 bytes; text shorter than
// 13 gets an LF right after it. For example, " LG  " gives space, L, G, space, space, LF, then
// spaces.
std::vector<uint8_t> EdidWith(std::vector<std::pair<uint8_t, std::string>> descriptors) {
  std::vector<uint8_t> edid(128, 0);
  size_t at = 54;
  for (const auto& [tag, text] : descriptors) {
    uint8_t* d = edid.data() + at;
    d[3] = tag;
    for (size_t i = 0; i < 13; ++i) d[5 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0x20;
    if (text.size() < 13) d[5 + text.size()] = 0x0A;
    at += 18;
  }
  return edid;
}

TEST(EdidMonitorNameTest, FindsTheNameDescriptor) {
  EXPECT_EQ(EdidMonitorName(EdidWith({{0xFF, "SERIAL123"}, {0xFC, "DELL U2720Q"}})), "DELL U2720Q");
  EXPECT_EQ(EdidMonitorName(EdidWith({{0xFC, " LG  "}})), "LG");
  EXPECT_EQ(EdidMonitorName(EdidWith({{0xFC, "ABCDEFGHIJKLM"}})), "ABCDEFGHIJKLM");  // 13 bytes, no LF
  EXPECT_EQ(EdidMonitorName(EdidWith({{0xFF, "SERIAL"}})), std::nullopt);
  // Sixty bytes end inside the first descriptor, which would run from 54 to 72.
  EXPECT_EQ(EdidMonitorName(std::vector<uint8_t>(60, 0)), std::nullopt);  // cut short
}

TEST(DisplaysTest, NoDisplayGivesNoMonitors) {
  // An empty name is refused before any connect; :65000 has no server behind it.
  EXPECT_FALSE(XcbConnection::Open(""));
  EXPECT_FALSE(XcbConnection::Open(":65000"));
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  EXPECT_FALSE(XcbConnection::Open());
  EXPECT_TRUE(Displays().empty());
  // DISPLAY is put back only if it was set, so later tests see the environment they started with.
  if (display) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(DisplaysTest, ListsRandrMonitorsOfTheServer) {
  testing::XvfbServer server("1920x1080x24");
  auto conn = XcbConnection::Open(server.Display().c_str());
  ASSERT_TRUE(conn);
  std::vector<DisplayInfo> list = ListDisplays(conn->Get(), conn->Screen());
  ASSERT_EQ(list.size(), 1u);
  // The one monitor covers the whole 1920x1080 screen from 0, 0, so it is primary.
  EXPECT_EQ(list[0], (DisplayInfo{0, "screen", 0, 0, 1920, 1080, true}));

  // Two monitors side by side, as RandR 1.5 lets a client declare them: the left one takes over
  // the server's output (and so its name), the right one has none.
  ASSERT_TRUE(testing::SplitScreen(*conn, 960));
  list = ListDisplays(conn->Get(), conn->Screen());
  ASSERT_EQ(list.size(), 2u);
  // The left monitor keeps the output and its name. The right one has no output, so it shows its
  // own monitor name, and starting at 960 it is not primary.
  EXPECT_EQ(list[0], (DisplayInfo{0, "screen", 0, 0, 960, 1080, true}));
  EXPECT_EQ(list[1], (DisplayInfo{1, "RIGHT", 960, 0, 960, 1080, false}));
}

}  // namespace
}  // namespace brenic::platform::x11
