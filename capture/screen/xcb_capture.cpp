/*
 * Opens a dedicated X connection, checks that Composite and Damage exist (MIT-SHM and XFIXES are
 * optional), and builds a State that every later call shares. For a screen, Open takes the
 * monitor's rectangle from the display list. For a window, it redirects the window and listens for
 * its structure events, then creates a DAMAGE object on the drawable. Pump turns queued events
 * into the damaged, mapped, rename and closed flags, and Alive spends one round trip to detect a
 * vanished window or a changed monitor rectangle. Grab then names the window pixmap if needed,
 * re-arms damage, reads the pixels through a shared-memory segment or GetImage, and paints the
 * XFIXES cursor over them.
 */
#include "capture/screen/xcb_capture.h"

#include <pixman.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/x11/displays.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace brenic::engine::capture::screen {

using platform::x11::XcbConnection;
using platform::x11::XcbReply;

namespace {

// X core protocol error codes, compared with error_code from checked requests and failed replies
// below.
constexpr int kBadWindow = 3;
constexpr int kBadMatch = 8;
constexpr int kBadDrawable = 9;

// xcb caches the extension query per connection; a null result or present == 0 means the server
// lacks the extension.
bool Present(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
  return r != nullptr && r->present;
}

// 24 and 32-bit depths whose pixels are 32 bits wide: x8r8g8b8 in memory.
bool ThirtyTwoBitPixels(xcb_connection_t* c, uint8_t depth) {
  // Other depths are refused before the setup's format list is even searched.
  if (depth != 24 && depth != 32) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    // The first format entry for the depth decides. For example, depth 24 packed at 24 bits per
    // pixel would be 3 bytes wide and is rejected.
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  }
  // A depth absent from the setup's format list also counts as unsupported.
  return false;
}

// Owns one mmap region; MAP_FAILED marks it empty, so Reset may run repeatedly and unmaps only a
// live mapping.
struct Mapping {
  void* Data = MAP_FAILED;
  size_t Size = 0;
  ~Mapping() { Reset(); }
  void Reset() {
    if (Data != MAP_FAILED) munmap(Data, Size);
    Data = MAP_FAILED;
    Size = 0;
  }
};

}  // namespace

// Mutable capture state shared by Open, Pump, Alive, Grab and the destructor; Grab clears damaged
// and rename, while Pump and Alive set them.
struct XcbCapture::State {
  XcbConnection conn;
  Target target = Target::Screen;
  int64_t id = 0;
  xcb_window_t root = 0;
  xcb_window_t window = 0;         // window target
  xcb_pixmap_t pixmap = 0;         // named window pixmap, 0 when none
  xcb_damage_damage_t damage = 0;
  uint8_t damage_event = 0;
  bool shm = false;
  xcb_shm_seg_t seg = 0;           // attached segment, 0 when none
  Mapping mapping;                 // the segment's memory
  XcbReply<xcb_get_image_reply_t> image;  // the GetImage reply in use
  // Stays true for screen targets, which never get map events; Grab reads it only for windows.
  bool mapped = true;              // window is viewable
  bool rename = true;              // the window pixmap must be named (again)
  bool closed = false;
  bool damaged = true;             // the first grab needs no damage
  int32_t x = 0, y = 0, width = 0, height = 0, border = 0;  // grab rectangle in the drawable
  // Root coordinates are 16-bit, so no real position equals INT32_MIN and PointerMoved reports
  // movement until a grab records the cursor.
  int32_t pointer_x = INT32_MIN, pointer_y = INT32_MIN;    // root position at the last grab

  xcb_connection_t* C() const { return conn.Get(); }
};

XcbCapture::XcbCapture(std::unique_ptr<State> state) : s_(std::move(state)) {}

// No requests are sent on a broken connection; otherwise the damage object, pixmap, redirect and
// segment are released, and the flush sends them before disconnecting.
XcbCapture::~XcbCapture() {
  if (!s_->conn.HasError()) {
    xcb_connection_t* c = s_->C();
    if (s_->damage) xcb_damage_destroy(c, s_->damage);
    if (s_->pixmap) xcb_free_pixmap(c, s_->pixmap);
    if (s_->target == Target::Window) xcb_composite_unredirect_window(c, s_->window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    if (s_->seg) xcb_shm_detach(c, s_->seg);
    xcb_flush(c);
  }
  // Disconnecting frees whatever the server still holds for us.
}

// Each check throws CaptureError, so a half-built State is freed by the unique_ptr and never
// escapes.
std::unique_ptr<XcbCapture> XcbCapture::Open(Target target, int64_t id, bool use_shm, const char* display) {
  auto s = std::make_unique<State>();
  std::optional<XcbConnection> conn = XcbConnection::Open(display);
  if (!conn) throw CaptureError(kNotSupported);
  s->conn = std::move(*conn);
  s->target = target;
  s->id = id;
  xcb_connection_t* c = s->C();
  s->root = s->conn.Screen()->root;

  // Composite and Damage are both mandatory; without them there is no redirect and no change
  // reporting.
  if (!Present(c, &xcb_composite_id) || !Present(c, &xcb_damage_id)) throw CaptureError(kNotSupported);
  XcbReply<xcb_composite_query_version_reply_t> composite(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  XcbReply<xcb_damage_query_version_reply_t> damage(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  // Composite below 0.2 lacks NameWindowPixmap, which window grabs depend on.
  if (!composite || !damage || (composite->major_version == 0 && composite->minor_version < 2)) {
    throw CaptureError(kNotSupported);
  }
  // The version reply is dropped; the query is issued because XFIXES requires it before any other
  // XFIXES request, such as the cursor image.
  if (Present(c, &xcb_xfixes_id)) {
    XcbReply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  }
  // SHM is used only when asked for and the server offers MIT-SHM 1.2 or later, which is where
  // descriptor-passing attach appears.
  if (use_shm && Present(c, &xcb_shm_id)) {
    XcbReply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    s->shm = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
  }
  // DamageNotify arrives as the extension's first event code plus the notify offset; Pump compares
  // against this value.
  s->damage_event = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;

  xcb_drawable_t drawable = s->root;
  // id indexes the display list. For example, id 1 with two monitors picks the second rectangle,
  // which is then cut out of the root window.
  if (target == Target::Screen) {
    const auto displays = platform::x11::ListDisplays(c, s->conn.Screen());
    if (id < 0 || id >= static_cast<int64_t>(displays.size())) throw CaptureError("no such screen");
    const auto& d = displays[static_cast<size_t>(id)];
    s->x = d.X;
    s->y = d.Y;
    s->width = d.Width;
    s->height = d.Height;
    if (!ThirtyTwoBitPixels(c, s->conn.Screen()->root_depth)) throw CaptureError("unsupported pixel format");
  } else {
    // Window ids are 32-bit; 0, negative and larger ids are reported like a closed window.
    if (id <= 0 || id > UINT32_MAX) throw CaptureError("the window is closed");
    s->window = static_cast<xcb_window_t>(id);
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, s->window), nullptr));
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, s->window), nullptr));
    if (!geometry || !attributes) throw CaptureError("the window is closed");
    if (!ThirtyTwoBitPixels(c, geometry->depth)) throw CaptureError("unsupported pixel format");
    s->width = geometry->width;
    s->height = geometry->height;
    s->border = geometry->border_width;
    s->mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    // StructureNotify delivers the destroy, unmap, map and configure events that Pump reads.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, s->window, XCB_CW_EVENT_MASK, &mask);
    // A checked request, so a window destroyed in the meantime surfaces here as BadWindow and is
    // reported as closed.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, s->window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    if (error) {
      const int code = error->error_code;
      std::free(error);
      throw CaptureError(code == kBadWindow ? "the window is closed"
                                            : "cannot redirect the window (X error " + std::to_string(code) + ")");
    }
    drawable = s->window;
  }
  // NON_EMPTY reports once, then stays quiet until Grab subtracts the damage, so idle periods
  // produce no event traffic.
  s->damage = xcb_generate_id(c);
  xcb_damage_create(c, s->damage, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_flush(c);
  // Errors from the unchecked requests above are caught here, after the flush.
  if (s->conn.HasError()) throw CaptureError("the X connection broke");
  return std::unique_ptr<XcbCapture>(new XcbCapture(std::move(s)));
}

int XcbCapture::Fd() const { return s_->conn.Fd(); }

bool XcbCapture::UsesShm() const { return s_->shm; }

// shutdown, not close: the descriptor stays owned by the connection, but blocked reads return and
// xcb marks the connection as failed.
void XcbCapture::Interrupt() {
  const int fd = s_->conn.Fd();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Compares against the position stored by the last grab that fetched the cursor; a failed query
// counts as no movement.
bool XcbCapture::PointerMoved() {
  if (s_->closed || s_->conn.HasError()) return false;
  xcb_connection_t* c = s_->C();
  XcbReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c, xcb_query_pointer(c, s_->root), nullptr));
  return p && (p->root_x != s_->pointer_x || p->root_y != s_->pointer_y);
}

void XcbCapture::Pump(Events& events) {
  xcb_connection_t* c = s_->C();
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
    // The top bit flags events sent with SendEvent; masking it lets those match too.
    const uint8_t type = e->response_type & 0x7F;
    if (type == s_->damage_event) {
      s_->damaged = true;
    } else if (type == XCB_DESTROY_NOTIFY) {
      // Events about other windows are ignored; for a screen target s_->window is 0 and never
      // matches.
      if (reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window == s_->window) s_->closed = true;
    } else if (type == XCB_UNMAP_NOTIFY) {
      if (reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == s_->window) s_->mapped = false;
    } else if (type == XCB_MAP_NOTIFY) {
      if (reinterpret_cast<xcb_map_notify_event_t*>(e)->window == s_->window) {
        // A freshly mapped window has a new backing pixmap, so it is named again and a grab is
        // forced.
        s_->mapped = s_->rename = s_->damaged = true;
      }
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      const auto* n = reinterpret_cast<xcb_configure_notify_event_t*>(e);
      // Moves that keep the size and border do not change the pixmap contents and are ignored.
      if (n->window == s_->window && (n->width != s_->width || n->height != s_->height || n->border_width != s_->border)) {
        s_->width = n->width;
        s_->height = n->height;
        s_->border = n->border_width;
        s_->rename = s_->damaged = true;
      }
    }
    // xcb allocates every polled event with malloc.
    std::free(e);
  }
  if (s_->conn.HasError()) s_->closed = true;
  // The flags are OR'd in so a caller can accumulate several pumps; damaged is cleared only by
  // Grab.
  events.Damaged = events.Damaged || s_->damaged;
  events.Closed = events.Closed || s_->closed;
}

bool XcbCapture::Alive() {
  xcb_connection_t* c = s_->C();
  if (s_->closed || s_->conn.HasError()) return false;
  if (s_->target == Target::Window) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, s_->window), &error));
    if (error) {
      const int code = error->error_code;
      std::free(error);
      // Other errors leave the window considered alive.
      if (code == kBadWindow || code == kBadDrawable) s_->closed = true;
    }
  } else {
    const auto displays = platform::x11::ListDisplays(c, s_->conn.Screen());
    // A monitor that disappeared from the list ends the capture; id is never negative after Open.
    if (s_->id >= static_cast<int64_t>(displays.size())) {
      s_->closed = true;
    } else {
      const auto& d = displays[static_cast<size_t>(s_->id)];
      // A moved or resized monitor is followed: the new rectangle is adopted and a grab is forced.
      if (d.X != s_->x || d.Y != s_->y || d.Width != s_->width || d.Height != s_->height) {
        s_->x = d.X;
        s_->y = d.Y;
        s_->width = d.Width;
        s_->height = d.Height;
        s_->damaged = true;
      }
    }
  }
  if (s_->conn.HasError()) s_->closed = true;
  return !s_->closed;
}

// Returns none without throwing for conditions that can pass (unmapped, zero size, monitor past a
// shrunken screen), and throws for unexpected X errors or pixel formats.
std::optional<XcbCapture::Image> XcbCapture::Grab(bool cursor) {
  State& s = *s_;
  xcb_connection_t* c = s.C();
  if (s.closed || s.conn.HasError()) {
    s.closed = true;
    return std::nullopt;
  }
  // For example, a window sized 0 by 0 yields no image.
  if (s.width < 1 || s.height < 1) return std::nullopt;
  xcb_drawable_t drawable = s.root;
  int32_t gx = s.x, gy = s.y;
  if (s.target == Target::Window) {
    if (!s.mapped) return std::nullopt;
    // Naming ties the pixmap to the window's current storage, which is why a resize or remap sets
    // rename.
    if (s.rename || s.pixmap == 0) {
      if (s.pixmap) xcb_free_pixmap(c, s.pixmap);
      s.pixmap = xcb_generate_id(c);
      xcb_generic_error_t* error =
          xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, s.window, s.pixmap));
      if (error) {
        const int code = error->error_code;
        std::free(error);
        s.pixmap = 0;
        // NameWindowPixmap fails with BadMatch on a window that is not viewable.
        if (code == kBadMatch) {
          s.mapped = false;  // not viewable: keep the last picture until it is mapped again
        } else {
          s.closed = true;
        }
        return std::nullopt;
      }
      s.rename = false;
    }
    drawable = s.pixmap;
    // The pixmap includes the border. For example, with border 2 the content starts at (2,2).
    gx = gy = s.border;
  }
  // Re-arm the damage report first, so drawing during the grab raises the next one.
  xcb_damage_subtract(c, s.damage, XCB_NONE, XCB_NONE);
  s.damaged = false;

  // The cursor position is asked together with the picture (one round trip for both).
  xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
  xcb_translate_coordinates_cookie_t origin_cookie{};
  // The cursor requests go out before the image request, and their replies are collected after it,
  // so all three share one round trip.
  const bool want_cursor = cursor && Present(c, &xcb_xfixes_id);
  if (want_cursor) {
    cursor_cookie = xcb_xfixes_get_cursor_image(c);
    // The window's origin in root coordinates places the cursor relative to the grabbed content.
    if (s.target == Target::Window) origin_cookie = xcb_translate_coordinates(c, s.window, s.root, 0, 0);
  }

  // For example, 1920x1080 needs 1920 * 1080 * 4 = 8294400 bytes.
  const size_t bytes = static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 4;
  Image image;
  image.Width = s.width;
  image.Height = s.height;
  image.Stride = s.width * 4;
  xcb_generic_error_t* error = nullptr;
  uint8_t depth = 0;
  if (s.shm) {
    // The segment only grows; a smaller grab reuses a larger segment, and any old segment is
    // detached before a new one is attached.
    if (s.mapping.Size < bytes) {
      if (s.seg) xcb_shm_detach(c, s.seg);
      s.seg = 0;
      s.mapping.Reset();
      const int fd = memfd_create("brenic-capture", MFD_CLOEXEC);
      if (fd < 0) throw CaptureError(std::string("memfd_create: ") + std::strerror(errno));
      if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        throw CaptureError(std::string("ftruncate: ") + std::strerror(errno));
      }
      s.mapping.Data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (s.mapping.Data == MAP_FAILED) {
        close(fd);
        throw CaptureError(std::string("mmap: ") + std::strerror(errno));
      }
      s.mapping.Size = bytes;
      s.seg = xcb_generate_id(c);
      // XCB closes the descriptor once it is sent.
      xcb_generic_error_t* attach = xcb_request_check(c, xcb_shm_attach_fd_checked(c, s.seg, fd, 0));
      // After a failed attach, this grab and every later one use GetImage.
      if (attach) {
        std::free(attach);
        s.seg = 0;
        s.mapping.Reset();
        s.shm = false;  // e.g. a server on another machine: fall back to GetImage
      }
    }
  }
  // Checked again because a failed attach just above turns SHM off.
  if (s.shm) {
    // The plane mask ~0u reads all planes. The pixels land in the mapping at offset 0, so the next
    // Grab overwrites what Image.Data points to.
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, drawable, static_cast<int16_t>(gx), static_cast<int16_t>(gy),
                          static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, s.seg, 0),
        &error));
    if (reply) depth = reply->depth;
    image.Data = static_cast<const uint8_t*>(s.mapping.Data);
  } else {
    // The reply is kept in State so Image.Data stays valid until the next Grab replaces it.
    s.image.reset(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(gx), static_cast<int16_t>(gy),
                      static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height), ~0u),
        &error));
    if (s.image) {
      depth = s.image->depth;
      // Rejects a reply shorter than width * height * 4, which would otherwise be read past its
      // end.
      if (static_cast<size_t>(xcb_get_image_data_length(s.image.get())) < bytes) {
        throw CaptureError("short image from the X server");
      }
      image.Data = xcb_get_image_data(s.image.get());
    }
  }

  XcbReply<xcb_xfixes_get_cursor_image_reply_t> pointer;
  XcbReply<xcb_translate_coordinates_reply_t> origin;
  if (want_cursor) {
    // Cursor reply errors are ignored; a null reply just skips drawing the cursor.
    pointer.reset(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
    if (s.target == Target::Window) origin.reset(xcb_translate_coordinates_reply(c, origin_cookie, nullptr));
  }

  if (error) {
    const int code = error->error_code;
    std::free(error);
    // The window stopped being viewable during the grab; rename makes the next grab after mapping
    // name the pixmap afresh.
    if (code == kBadMatch && s.target == Target::Window) {
      s.mapped = false;
      s.rename = true;
      return std::nullopt;
    }
    if (code == kBadWindow || code == kBadDrawable) {
      s.closed = true;
      return std::nullopt;
    }
    // A monitor rectangle reaching past a shrunken screen: wait for the next liveness check.
    if (code == kBadMatch) return std::nullopt;
    throw CaptureError("GetImage failed (X error " + std::to_string(code) + ")");
  }
  // No error and no data means the reply was lost, and the capture counts as closed only if the
  // connection failed.
  if (image.Data == nullptr) {
    s.closed = s.conn.HasError();
    return std::nullopt;
  }
  // The depth is checked on the drawable actually read, which for windows is the named pixmap.
  if (!ThirtyTwoBitPixels(c, depth)) throw CaptureError("unsupported pixel format");

  // The position is stored for PointerMoved even when the cursor cannot be drawn.
  if (pointer) {
    s.pointer_x = pointer->x;
    s.pointer_y = pointer->y;
  }
  if (pointer && (s.target == Target::Screen || origin)) {
    // The image's origin in root coordinates. For example, a monitor at x 100 with the pointer at
    // (150,40) and hot spot (2,2) draws the sprite at (48,38).
    const int32_t ox = s.target == Target::Screen ? s.x : origin->dst_x;
    const int32_t oy = s.target == Target::Screen ? s.y : origin->dst_y;
    uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(pointer.get());
    pixman_image_t* sprite = pixman_image_create_bits(PIXMAN_a8r8g8b8, pointer->width, pointer->height, argb,
                                                      pointer->width * 4);
    // Wraps the grabbed buffer in place, so the cursor is painted straight into the segment or
    // reply memory.
    pixman_image_t* target =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, image.Width, image.Height,
                                 reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(image.Data)), image.Stride);
    if (sprite && target) {
      // OVER suits the premultiplied ARGB sprite; parts falling outside the image are clipped by
      // pixman.
      pixman_image_composite32(PIXMAN_OP_OVER, sprite, nullptr, target, 0, 0, 0, 0,
                               pointer->x - pointer->xhot - ox, pointer->y - pointer->yhot - oy, pointer->width,
                               pointer->height);
    }
    if (sprite) pixman_image_unref(sprite);
    if (target) pixman_image_unref(target);
  }
  return image;
}

}  // namespace brenic::engine::capture::screen
