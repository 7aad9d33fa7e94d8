// SplitScreen: turns the screen of a test server into two RandR monitors side by side, the left
// one (width w) holding the server's output, the right one ("RIGHT") the rest. Test code only.
#pragma once

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>

#include "platform/x11/xcb_connection.h"

namespace brenic::platform::x11::testing {

// libxcb 1.15's generated SetMonitor miscounts the request length and aborts: sent by hand.
inline bool SetMonitor(const XcbConnection& conn, const char* name, int16_t x, uint16_t w, uint16_t h,
                       uint32_t output) {
  struct {
    xcb_randr_monitor_info_t info;
    uint32_t output;
  } m{};
  m.info.name = conn.InternAtom(name);
  m.info.x = x;
  m.info.width = w;
  m.info.height = h;
  m.info.nOutput = output != 0 ? 1 : 0;
  m.output = output;
  xcb_randr_set_monitor_request_t request{};
  request.minor_opcode = XCB_RANDR_SET_MONITOR;
  request.window = conn.Screen()->root;
  iovec parts[4];
  parts[2] = {&request, sizeof request};
  parts[3] = {&m, output != 0 ? sizeof m : sizeof m.info};
  xcb_protocol_request_t info{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  const xcb_void_cookie_t cookie{xcb_send_request(conn.Get(), XCB_REQUEST_CHECKED, parts + 2, &info)};
  xcb_generic_error_t* error = xcb_request_check(conn.Get(), cookie);
  std::free(error);
  return error == nullptr;
}

inline bool SplitScreen(const XcbConnection& conn, uint16_t left_width) {
  xcb_connection_t* c = conn.Get();
  xcb_randr_query_version_reply_t* v = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
  std::free(v);
  auto* res = xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, conn.Screen()->root), nullptr);
  if (res == nullptr) return false;
  const uint32_t output =
      xcb_randr_get_screen_resources_current_outputs_length(res) > 0 ? xcb_randr_get_screen_resources_current_outputs(res)[0] : 0;
  std::free(res);
  const uint16_t w = conn.Screen()->width_in_pixels, h = conn.Screen()->height_in_pixels;
  return output != 0 && SetMonitor(conn, "LEFT", 0, left_width, h, output) &&
         SetMonitor(conn, "RIGHT", static_cast<int16_t>(left_width), static_cast<uint16_t>(w - left_width), h, 0);
}

}  // namespace brenic::platform::x11::testing
