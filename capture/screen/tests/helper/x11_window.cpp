// A top-level X window for the capture tests, filled with one colour.
//   x11_window [--size WxH] [--pos X,Y] [--title T] [--color RRGGBB] [--override] [--unmapped]
//              [--transient-for ID] [--type normal|dialog|utility] [--hidden] [--pid]
// Prints the window id (decimal) on stdout once it is mapped, then obeys lines on stdin:
//   color RRGGBB | resize W H | move X Y | map | unmap | raise | destroy
// answering "ok" after the server has handled each. Ends at EOF on stdin.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The one connection that all helpers below use; it is set in main before any of them runs.
xcb_connection_t* c;

// Interns the atom, creating it if needed; it returns 0 when there is no reply.
xcb_atom_t Atom(const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// The GetInputFocus reply comes only after the server has handled every earlier request, so
// whatever follows this call sees them applied.
void Sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Changing the background alone does not redraw; clearing the whole window (width and height 0
// mean to the edge) repaints it in the new colour.
void Paint(xcb_window_t w, uint32_t color) {
  xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &color);
  xcb_clear_area(c, 0, w, 0, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int width = 400, height = 300, x = 0, y = 0;
  std::string title, type;
  uint32_t color = 0xFF0000;
  bool override = false, unmapped = false, hidden = false, pid = false;
  uint32_t transient_for = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An empty value when the flag is last, so sscanf and strtoul leave defaults or give 0.
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    // Each option that takes a value skips it with ++i; a value that does not match keeps the
    // default size or position.
    if (a == "--size") { std::sscanf(v, "%dx%d", &width, &height); ++i; }
    else if (a == "--pos") { std::sscanf(v, "%d,%d", &x, &y); ++i; }
    else if (a == "--title") { title = v; ++i; }
    else if (a == "--color") { color = static_cast<uint32_t>(std::strtoul(v, nullptr, 16)); ++i; }
    else if (a == "--transient-for") { transient_for = static_cast<uint32_t>(std::strtoul(v, nullptr, 10)); ++i; }
    else if (a == "--type") { type = v; ++i; }
    else if (a == "--override") override = true;
    else if (a == "--unmapped") unmapped = true;
    else if (a == "--hidden") hidden = true;
    else if (a == "--pid") pid = true;
  }
  int screen_number = 0;
  c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  // Values must follow the mask's bit order: background pixel, then override-redirect.
  const uint32_t values[] = {color, override ? 1u : 0u};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  if (!title.empty()) {
    // Both the legacy and the UTF-8 title properties are set to the same bytes.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8, title.size(),
                        title.data());
  }
  if (transient_for) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &transient_for);
  }
  if (!type.empty()) {
    // Any type other than utility or dialog becomes NORMAL.
    const std::string name = "_NET_WM_WINDOW_TYPE_" + std::string(type == "utility" ? "UTILITY"
                                                                 : type == "dialog" ? "DIALOG"
                                                                                    : "NORMAL");
    const xcb_atom_t t = Atom(name.c_str());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
  }
  // Only the state property is set; the window is still mapped unless --unmapped is given too.
  if (hidden) {
    const xcb_atom_t h = Atom("_NET_WM_STATE_HIDDEN");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &h);
  }
  if (pid) {
    const uint32_t p = static_cast<uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &p);
  }
  if (!unmapped) xcb_map_window(c, w);
  // The id is printed only after the round trip, so a reader that gets it can rely on the window
  // being created and mapped.
  Sync();
  std::printf("%u\n", w);
  std::fflush(stdout);

  std::string line;
  // Every line is answered with "ok", including unknown commands, which do nothing.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "color") {
      std::string hex;
      in >> hex;
      Paint(w, static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
    } else if (cmd == "resize" || cmd == "move") {
      // Missing numbers stay 0.
      uint32_t ab[2] = {0, 0};
      in >> ab[0] >> ab[1];
      xcb_configure_window(c, w,
                           cmd == "resize" ? XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT
                                           : XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                           ab);
    } else if (cmd == "map") {
      xcb_map_window(c, w);
    } else if (cmd == "unmap") {
      xcb_unmap_window(c, w);
    } else if (cmd == "raise") {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    } else if (cmd == "destroy") {
      xcb_destroy_window(c, w);
    }
    Sync();
    std::printf("ok\n");
    std::fflush(stdout);
  }
  // EOF on stdin ends the helper; disconnecting makes the server destroy its window.
  xcb_disconnect(c);
  return 0;
}
