// The monitor list of the X screen, shared by output windows (which cover a monitor) and screen
// capture (which grabs one).
// - RandR 1.5 monitors (active only), in the server's order: the rectangle is the monitor's; the
//   name is the monitor-name descriptor of its first output's EDID, trimmed, unless that is empty
//   or starts with "generic" (any case); otherwise the first output's name, or the monitor's own
//   name without outputs.
// - Where RandR reports at most one monitor but Xinerama several heads (drivers that join
//   monitors into one screen), the heads ("Head N"); without either, the whole screen as one
//   display named "screen".
// - Index = position in the list; Primary = the top-left corner is at 0, 0.
// Any thread; each call asks the server anew.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/x11/display_info.h"

struct xcb_connection_t;
struct xcb_screen_t;

namespace brenic::platform::x11 {

// Over an open connection; throws nothing, an X failure leaves the fallbacks.
std::vector<DisplayInfo> ListDisplays(xcb_connection_t* conn, xcb_screen_t* screen);
// Opens DISPLAY for the call; empty when there is no X display.
std::vector<DisplayInfo> Displays();

// The monitor name in an EDID block (descriptor tag 0xFC), trimmed; none when there is none.
std::optional<std::string> EdidMonitorName(std::span<const uint8_t> edid);

}  // namespace brenic::platform::x11
