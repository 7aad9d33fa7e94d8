// XcbConnection: sole owner of one connection to the X server (xcb_connect / xcb_disconnect).
// XCB itself is thread-safe; the owner decides who talks on it. Move-only.
// Open() reads DISPLAY (or the given name); none when the name is unset or empty or the server
// cannot be reached.
#pragma once

#include <optional>
#include <string>

struct xcb_connection_t;
struct xcb_screen_t;

namespace brenic::platform::x11 {

class XcbConnection {
 public:
  XcbConnection() = default;
  XcbConnection(XcbConnection&& other) noexcept;
  XcbConnection& operator=(XcbConnection&& other) noexcept;
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;
  ~XcbConnection();

  // display: null for DISPLAY. Nullopt when the name is empty or the connection failed.
  static std::optional<XcbConnection> Open(const char* display = nullptr);

  xcb_connection_t* Get() const { return conn_; }
  // The default screen of the connection.
  xcb_screen_t* Screen() const { return screen_; }
  // The connection broke (server gone, protocol error); every later request fails.
  bool HasError() const;
  // The socket, for poll().
  int Fd() const;
  // Interns an atom (0 when the server refuses).
  unsigned InternAtom(const std::string& name, bool only_if_exists = false) const;

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace brenic::platform::x11
