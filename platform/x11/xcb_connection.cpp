/*
 * Opens, owns and closes one XCB connection, keeping the setup's screen entry for the number
 * xcb_connect reports as default. Moves hand the connection over and leave null pointers behind,
 * so exactly one object disconnects it and a moved-from one reads as broken.
 */
#include "platform/x11/xcb_connection.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <utility>

#include "platform/x11/xcb_reply.h"

namespace brenic::platform::x11 {

// The source is left without a connection, so its destructor does nothing.
XcbConnection::XcbConnection(XcbConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), screen_(std::exchange(other.screen_, nullptr)) {}

XcbConnection& XcbConnection::operator=(XcbConnection&& other) noexcept {
  // Self-move is skipped: disconnecting first would close the very connection being kept.
  if (this != &other) {
    if (conn_) xcb_disconnect(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

XcbConnection::~XcbConnection() {
  if (conn_) xcb_disconnect(conn_);
}

std::optional<XcbConnection> XcbConnection::Open(const char* display) {
  // XCB reads an empty name as "use DISPLAY": here empty means no display at all.
  if (display == nullptr) display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  // xcb_connect never returns null; a failure is a connection in the error state, which must
  // still be disconnected.
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return std::nullopt;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Walks the root list up to the default screen number; a number past the end leaves rem at 0 and
  // is refused.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return std::nullopt;
  }
  XcbConnection c;
  c.conn_ = conn;
  c.screen_ = it.data;
  return c;
}

// A default-constructed or moved-from object counts as broken too.
bool XcbConnection::HasError() const { return conn_ == nullptr || xcb_connection_has_error(conn_) != 0; }

int XcbConnection::Fd() const { return conn_ ? xcb_get_file_descriptor(conn_) : -1; }

// Blocks for the reply. With only_if_exists an unknown name yields atom 0, the same value a failed
// request gives.
unsigned XcbConnection::InternAtom(const std::string& name, bool only_if_exists) const {
  const auto cookie =
      xcb_intern_atom(conn_, only_if_exists ? 1 : 0, static_cast<uint16_t>(name.size()), name.data());
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
  return reply ? reply->atom : 0;
}

}  // namespace brenic::platform::x11
