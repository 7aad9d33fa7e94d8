/*
 * Shows rendered frames in an X window of its own, either fullscreen on a given display or as a
 * plain window, driven by a dedicated window thread. The render thread calls BeginFrame, draws
 * into the framebuffer it returns, then calls EndFrame. The two threads share a pair of RGBA8
 * textures whose states move through Idle, Drawing, Published and Presenting under State::mu, and
 * GPU fences order the drawing against the blit. The window thread opens the window and its EGL
 * surface, polls X events and an eventfd, and presents the newest published frame each time it
 * wakes. When the window closes by itself, the registered handlers are called with the owning
 * object, which State reaches only while that object lives.
 */
#include "render/screen_output.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/base/event.h"
#include "platform/base/shared_slot.h"
#include "platform/base/unique_fd.h"
#include "platform/gl/egl_display.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_error.h"
#include "platform/gl/gpu_fence.h"
#include "platform/x11/displays.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"
#include "render/gpu_device.h"

namespace brenic::engine::render {

using platform::gl::GlFramebuffer;
using platform::gl::GlTexture;
using platform::gl::GpuContext;
using platform::gl::GpuFence;
using platform::x11::XcbConnection;
using platform::x11::XcbReply;

namespace {

// Ids start at 1 and are unique within the process; they also name the thread and its context.
std::atomic<int32_t> g_next_id{0};

constexpr uint32_t kEscapeKeysym = 0xFF1B;

// Eight uppercase hex digits, so 255 gives "000000FF".
std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// 1920 x 1080 packs to (1920 << 32) | 1080. Any positive size is nonzero, which leaves 0 free to
// mean "no size reported".
uint64_t PackSize(int32_t w, int32_t h) { return (static_cast<uint64_t>(static_cast<uint32_t>(w)) << 32) | static_cast<uint32_t>(h); }

// A buffer goes Idle, Drawing (render thread), Published (finished, not yet shown), Presenting
// (window thread), then back to Idle.
enum class BufferState { Idle, Drawing, Published, Presenting };

}  // namespace

// Shared through shared_ptr between the output object and the window thread, so the thread can
// finish after the object is gone.
struct ScreenOutput::State {
  GpuDevice* device = nullptr;
  ScreenKind kind = ScreenKind::Program;
  std::optional<DisplayInfo> display;
  std::string title;
  PresentHook hook;
  int32_t id = 0;
  platform::UniqueFd wake;  // eventfd: frames posted, Dispose

  // closed stops BeginFrame; disposing stops the window loop and the close handlers; abandoned
  // marks a constructor that gave up waiting; opened is set only once OpenWindow has succeeded.
  std::atomic<bool> closed{false};
  std::atomic<bool> disposing{false};
  std::atomic<bool> abandoned{false};
  std::atomic<bool> opened{false};
  // Start at 1, then hold the size OpenWindow made, and later the size of the last frame begun.
  std::atomic<int32_t> width{1};
  std::atomic<int32_t> height{1};
  std::atomic<uint64_t> pending_size{0};  // (w << 32) | h as the window last reported, 0 = none
  // presented counts successful swaps; skipped counts finished frames that were replaced before
  // the window thread took them.
  std::atomic<int64_t> presented{0};
  std::atomic<int64_t> skipped{0};
  // The X window id, 0 until window creation succeeds.
  std::atomic<uint32_t> window{0};
  platform::SharedSlot<std::string> error;
  platform::Event ready{false, false};

  // The output object, for WindowClosed; cleared by its destructor. Recursive: a handler may drop
  // the last reference to the output on this thread.
  std::recursive_mutex owner_mu;
  // Null once the output has been destroyed or its constructor has thrown.
  ScreenOutput* owner = nullptr;  // guarded by owner_mu

  std::mutex handlers_mu;
  std::vector<std::pair<int, ClosedHandler>> handlers;  // guarded by handlers_mu
  // The last token handed out; tokens are never reused.
  int next_token = 0;                                   // guarded by handlers_mu

  // Two frames between the render thread and the window thread. A buffer's texture is replaced
  // only by the render thread while the buffer is Drawing; the window thread reads it only while
  // it is Presenting; mu orders both.
  struct Buffer {
    // Replaced only by BeginFrame, when the size changes.
    GlTexture texture;
    // Raised with each new texture. The framebuffer caches of both threads compare against it.
    int32_t generation = 0;
    BufferState state = BufferState::Idle;  // guarded by mu
    GpuFence drawn;                         // guarded by mu: the render thread's frame
    GpuFence presented;                     // guarded by mu: the window thread's blit
    int64_t serial = 0;                     // guarded by mu
  };
  std::mutex mu;
  // Two buffers let the render thread draw one while the window thread presents the other.
  std::array<Buffer, 2> buffers;
  int64_t serial = 0;  // guarded by mu

  // Render thread only.
  std::array<GlFramebuffer, 2> render_fbos;
  // -1 before any framebuffer exists, so the first BeginFrame on each buffer builds one.
  std::array<int32_t, 2> render_fbo_generation{-1, -1};
  // Index of the buffer between BeginFrame and EndFrame, and -1 otherwise.
  int drawing = -1;

  // Adds 1 to the eventfd counter so the window thread's poll returns. The result of the write is
  // ignored.
  void Wake() const {
    const uint64_t one = 1;
    if (wake) (void)!::write(wake.Get(), &one, sizeof one);
  }
  void Fail(std::string text) { error.Emplace(std::move(text)); }
};

namespace {

// The window thread's X and EGL objects, torn down in order by its destructor.
struct Window {
  std::optional<XcbConnection> conn;
  xcb_window_t id = 0;
  xcb_colormap_t colormap = 0;
  xcb_cursor_t cursor = 0;
  bool destroyed = false;  // another client destroyed it
  EGLDisplay egl = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  std::shared_ptr<GpuContext> context;
  std::array<GlFramebuffer, 2> fbos;
  // The same generation check the render thread uses, applied to this context's own framebuffers.
  std::array<int32_t, 2> fbo_generation{-1, -1};
  // Every keycode that maps to the escape keysym.
  std::vector<xcb_keycode_t> escape;
  xcb_atom_t protocols = 0;
  xcb_atom_t delete_window = 0;

  // The framebuffers go first, while their context is still current. The surface is then unbound,
  // with the context kept current, before it is destroyed. The X window is left alone if another
  // client already destroyed it, and nothing is sent over a broken connection. The context is
  // released last.
  ~Window() {
    for (auto& fbo : fbos) fbo.Reset();
    if (context && context->IsCurrent()) {
      eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, context->Handle());
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
    if (conn && !conn->HasError()) {
      if (id != 0 && !destroyed) xcb_destroy_window(conn->Get(), id);
      if (colormap != 0) xcb_free_colormap(conn->Get(), colormap);
      if (cursor != 0) xcb_free_cursor(conn->Get(), cursor);
      xcb_flush(conn->Get());
    }
    if (context) context->Release();
  }
};

// Searches every allowed depth for the visual id and reports the depth it belongs to. Returns
// nullptr when the screen does not offer that visual.
xcb_visualtype_t* FindVisual(xcb_screen_t* screen, xcb_visualid_t visual, uint8_t& depth) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual) {
        depth = d.data->depth;
        return v.data;
      }
    }
  }
  return nullptr;
}

// An RGB window config whose X visual the screen offers (the root visual first).
EGLConfig ChooseConfig(EGLDisplay egl, xcb_screen_t* screen, xcb_visualid_t& visual, uint8_t& depth) {
  // Two calls are made: the first only counts the matching configs, the second fetches them.
  const EGLint attribs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                            EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLint count = 0;
  if (!eglChooseConfig(egl, attribs, nullptr, 0, &count) || count <= 0) {
    platform::gl::ThrowEglError("eglChooseConfig");
  }
  std::vector<EGLConfig> configs(static_cast<size_t>(count));
  eglChooseConfig(egl, attribs, configs.data(), count, &count);
  // The first config whose visual the screen offers. It is used when no config matches the root
  // visual. It sets visual and depth once, and a later root-visual match overwrites them.
  EGLConfig fallback = nullptr;
  for (EGLint i = 0; i < count; ++i) {
    EGLint id = 0;
    eglGetConfigAttrib(egl, configs[i], EGL_NATIVE_VISUAL_ID, &id);
    uint8_t d = 0;
    if (id == 0 || !FindVisual(screen, static_cast<xcb_visualid_t>(id), d)) continue;
    if (static_cast<xcb_visualid_t>(id) == screen->root_visual) {
      visual = screen->root_visual;
      depth = d;
      return configs[i];
    }
    if (!fallback) {
      fallback = configs[i];
      visual = static_cast<xcb_visualid_t>(id);
      depth = d;
    }
  }
  if (!fallback) throw platform::gl::GpuError("eglChooseConfig failed: no config with an X visual");
  return fallback;
}

// Asks the server for the keysyms of every keycode from min to max. The reply holds
// keysyms_per_keycode entries for each keycode, one keycode after another.
std::vector<xcb_keycode_t> EscapeKeycodes(xcb_connection_t* conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const uint8_t first = setup->min_keycode;
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  XcbReply<xcb_get_keyboard_mapping_reply_t> reply(
      xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, first, count), nullptr));
  std::vector<xcb_keycode_t> out;
  if (!reply || reply->keysyms_per_keycode == 0) return out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  for (int i = 0; i < n; ++i) {
    // Entry i belongs to keycode first + i / per. With 4 keysyms per keycode and first = 8, entry
    // 37 is keycode 17.
    if (syms[i] == kEscapeKeysym) out.push_back(static_cast<xcb_keycode_t>(first + i / reply->keysyms_per_keycode));
  }
  return out;
}

void SetProperty(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                 uint32_t length, const void* data) {
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, property, type, format, length, data);
}

// Creates, names and maps the window; throws runtime_error with the design's texts.
void OpenWindow(ScreenOutput::State& s, Window& w) {
  w.conn = XcbConnection::Open();
  if (!w.conn) throw std::runtime_error("screen window failed: no X display");
  xcb_connection_t* conn = w.conn->Get();
  xcb_screen_t* screen = w.conn->Screen();
  w.egl = s.device->Device().Display()->Handle();

  xcb_visualid_t visual = screen->root_visual;
  uint8_t depth = screen->root_depth;
  const EGLConfig config = ChooseConfig(w.egl, screen, visual, depth);

  // A DisplayInfo means fullscreen over that display's rectangle. Without one, the window is
  // kWindowWidth x kWindowHeight at 0, 0.
  const bool full = s.display.has_value();
  const int32_t x = full ? s.display->X : 0;
  const int32_t y = full ? s.display->Y : 0;
  const int32_t width = full ? s.display->Width : ScreenOutput::kWindowWidth;
  const int32_t height = full ? s.display->Height : ScreenOutput::kWindowHeight;

  // The chosen visual may differ from the root's, so the window gets a colormap of its own visual.
  w.colormap = xcb_generate_id(conn);
  xcb_create_colormap(conn, XCB_COLORMAP_ALLOC_NONE, w.colormap, screen->root, visual);
  if (full) {
    // A blank cursor for this window only (hiding it through XFixes would hide it everywhere).
    const xcb_pixmap_t pixmap = xcb_generate_id(conn);
    xcb_create_pixmap(conn, 1, pixmap, screen->root, 1, 1);
    w.cursor = xcb_generate_id(conn);
    xcb_create_cursor(conn, w.cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_free_pixmap(conn, pixmap);
  }
  w.id = xcb_generate_id(conn);
  // XCB takes the values in ascending order of their mask bits. The cursor bit is the highest one
  // used, so the cursor is appended last.
  uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
  std::vector<uint32_t> values = {screen->black_pixel, 0,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY, w.colormap};
  if (w.cursor) {
    mask |= XCB_CW_CURSOR;
    values.push_back(w.cursor);
  }
  // A checked request, so an error comes back here rather than as a later event.
  const auto cookie = xcb_create_window_checked(conn, depth, w.id, screen->root, static_cast<int16_t>(x),
                                                static_cast<int16_t>(y), static_cast<uint16_t>(std::max(width, 0)),
                                                static_cast<uint16_t>(std::max(height, 0)), 0,
                                                XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values.data());
  if (XcbReply<xcb_generic_error_t> err{xcb_request_check(conn, cookie)}) {
    // Zeroed so the Window destructor does not destroy a window that was never made.
    w.id = 0;
    throw std::runtime_error("CreateWindow failed: " + std::to_string(err->error_code));
  }
  // Published for WindowId as soon as the window exists.
  s.window.store(w.id);

  w.protocols = w.conn->InternAtom("WM_PROTOCOLS");
  w.delete_window = w.conn->InternAtom("WM_DELETE_WINDOW");
  // Asks the window manager to send WM_DELETE_WINDOW as a client message, rather than killing the
  // connection, when the user closes the window.
  SetProperty(conn, w.id, w.protocols, XCB_ATOM_ATOM, 32, 1, &w.delete_window);
  // WM_CLASS holds two NUL-terminated strings, instance then class; sizeof counts the final NUL.
  static constexpr char kClass[] = "BrenicScreen\0BrenicScreen";
  SetProperty(conn, w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
  // The title goes in as UTF-8 for current window managers, and again as the legacy WM_NAME
  // string.
  SetProperty(conn, w.id, w.conn->InternAtom("_NET_WM_NAME"), w.conn->InternAtom("UTF8_STRING"), 8,
              static_cast<uint32_t>(s.title.size()), s.title.data());
  SetProperty(conn, w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<uint32_t>(s.title.size()),
              s.title.data());
  if (full) {
    const xcb_atom_t fullscreen = w.conn->InternAtom("_NET_WM_STATE_FULLSCREEN");
    SetProperty(conn, w.id, w.conn->InternAtom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &fullscreen);
  }
  // Looked up once; HandleEvents compares each key press with these keycodes.
  w.escape = EscapeKeycodes(conn);
  xcb_map_window(conn, w.id);
  xcb_flush(conn);

  // The surface, current with this thread's own context of the share group.
  w.context = s.device->CreateContext("screen-" + std::to_string(s.id));
  w.context->MakeCurrent();
  using CreateSurface = EGLSurface (*)(EGLDisplay, EGLConfig, void*, const EGLint*);
  auto create = reinterpret_cast<CreateSurface>(eglGetProcAddress("eglCreatePlatformWindowSurfaceEXT"));
  if (!create) throw platform::gl::GpuError("eglCreatePlatformWindowSurfaceEXT missing");
  // The XCB platform takes a pointer to the 32-bit window id, the Xlib one a pointer to a Window.
  xcb_window_t xcb_window = w.id;
  unsigned long xlib_window = w.id;
  void* native = s.device->Device().Display()->Xcb() ? static_cast<void*>(&xcb_window) : static_cast<void*>(&xlib_window);
  w.surface = create(w.egl, config, native, nullptr);
  if (w.surface == EGL_NO_SURFACE) platform::gl::ThrowEglError("eglCreatePlatformWindowSurfaceEXT");
  if (!eglMakeCurrent(w.egl, w.surface, w.surface, w.context->Handle())) platform::gl::ThrowEglError("eglMakeCurrent");
  // Swaps do not wait for vertical blank, so a swap never holds up the loop.
  eglSwapInterval(w.egl, 0);
  // The context was first bound without a surface, which leaves framebuffer 0 drawing nowhere.
  glNamedFramebufferDrawBuffer(0, GL_BACK);
  // The stored size is at least 1 on each side.
  s.width.store(std::max(width, 1));
  s.height.store(std::max(height, 1));
}

// Takes the newest finished frame, blits it upright into the window and swaps. False when the
// swap failed (the output is finished).
bool Present(ScreenOutput::State& s, Window& w) {
  // The hook runs on every wake, including wakes that find no frame.
  if (s.hook) s.hook();
  int index = -1;
  GpuFence drawn;
  {
    std::lock_guard lock(s.mu);
    // The loop keeps the last match. EndFrame demotes any older published frame, so at most one
    // buffer is Published at a time.
    for (int i = 0; i < 2; ++i) {
      if (s.buffers[i].state == BufferState::Published) index = i;
    }
    // No frame has been published since the last present: nothing to swap, and the loop keeps
    // running.
    if (index < 0) return true;
    s.buffers[index].state = BufferState::Presenting;
    // The fence is moved out under the lock and waited on after it, so the lock is never held
    // during the GPU wait.
    drawn = std::move(s.buffers[index].drawn);
  }
  auto& buffer = s.buffers[index];
  // Orders the blit after the render thread's fence. While the buffer is Presenting, the render
  // thread does not touch it.
  drawn.GpuWait();
  // Framebuffer objects are not shared between contexts, so this thread keeps its own for each
  // buffer and rebuilds it when generation shows that BeginFrame replaced the texture.
  if (w.fbo_generation[index] != buffer.generation || !w.fbos[index]) {
    w.fbos[index] = GlFramebuffer(buffer.texture);
    w.fbo_generation[index] = buffer.generation;
  }
  // The surface's current size. The blit scales the frame to it with linear filtering, whatever
  // size the texture has.
  EGLint sw = 0, sh = 0;
  eglQuerySurface(w.egl, w.surface, EGL_WIDTH, &sw);
  eglQuerySurface(w.egl, w.surface, EGL_HEIGHT, &sh);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // Row 0 of the texture is the picture's top; row 0 of the window's framebuffer its bottom.
  glBlitNamedFramebuffer(w.fbos[index].Name(), 0, 0, 0, buffer.texture.Width(), buffer.texture.Height(), 0, sh, sw, 0,
                         GL_COLOR_BUFFER_BIT, GL_LINEAR);
  // The blit's fence goes to BeginFrame, which waits on it before drawing into this texture again.
  GpuFence blitted = GpuFence::Insert();
  {
    std::lock_guard lock(s.mu);
    buffer.presented = std::move(blitted);
    // The buffer is Idle before the swap, so the render thread can reuse it while the swap is in
    // progress.
    buffer.state = BufferState::Idle;
  }
  // A failed swap stores the EGL error as eight hex digits and ends the loop.
  if (!eglSwapBuffers(w.egl, w.surface)) {
    s.Fail("present " + Hex8(static_cast<uint32_t>(eglGetError())));
    return false;
  }
  s.presented.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Handles the queued events; false when the window is finished.
bool HandleEvents(ScreenOutput::State& s, Window& w) {
  xcb_connection_t* conn = w.conn->Get();
  bool open = true;
  // Drains every queued event without blocking; XcbReply frees each event at the end of its
  // iteration.
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(conn)}) {
    // The high bit marks an event sent by another client through SendEvent, which is how window
    // managers send WM_DELETE_WINDOW. Masking it lets such events match too.
    switch (event->response_type & 0x7F) {
      case XCB_KEY_PRESS: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        for (xcb_keycode_t code : w.escape) {
          if (key->detail == code) open = false;
        }
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto* msg = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
        // The window manager's close request for this window.
        if (msg->type == w.protocols && msg->format == 32 && msg->data.data32[0] == w.delete_window) open = false;
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        const auto* destroy = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
        if (destroy->window == w.id) {
          w.destroyed = true;
          open = false;
        }
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
        if (configure->window == w.id && configure->width > 0 && configure->height > 0) {
          // Only this window's own non-empty sizes are kept. The render thread picks up the newest
          // one at its next BeginFrame.
          s.pending_size.store(PackSize(configure->width, configure->height));
        }
        break;
      }
      default:  // UnmapNotify (minimised) and the rest change nothing
        break;
    }
  }
  // A broken X connection also finishes the window, even when no event said so.
  return open && !w.conn->HasError();
}

}  // namespace

// Starts the window thread and blocks for up to five seconds until it reports whether the window
// opened. On any failure it marks the state closed and throws runtime_error, so a half-made output
// never hands out frames.
ScreenOutput::ScreenOutput(GpuDevice& device, ScreenKind kind, std::optional<DisplayInfo> display, std::string title,
                           PresentHook hook)
    : kind_(kind), display_(std::move(display)) {
  state_ = std::make_shared<State>();
  State& s = *state_;
  s.device = &device;
  s.kind = kind;
  s.display = display_;
  s.title = std::move(title);
  s.hook = std::move(hook);
  // fetch_add returns the previous value, so the first output gets id 1.
  s.id = g_next_id.fetch_add(1) + 1;
  s.owner = this;
  // A constructor that throws never reaches the destructor: forget the owner on the way out.
  struct Forget {
    State& s;
    bool armed = true;
    ~Forget() {
      if (!armed) return;
      std::lock_guard lock(s.owner_mu);
      s.owner = nullptr;
    }
  } forget{s};
  // Without windows there is no thread to start; the error text is stored before the throw.
  if (!device.WindowsAvailable()) {
    s.closed = true;
    s.Fail("screen window failed: no X display");
    throw std::runtime_error("screen window failed: no X display");
  }
  // Non-blocking, so the window thread's read after poll never blocks; close-on-exec as well.
  s.wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wake) {
    s.closed = true;
    throw std::runtime_error("screen window failed: eventfd: " + std::string(std::strerror(errno)));
  }
  auto state = state_;
  // The thread holds its own reference to State, so it outlives this object when it has to.
  thread_ = platform::Thread("screen-" + std::to_string(s.id), [state] { Run(state); });
  // On timeout the thread may still be opening. abandoned tells it to tear down straight
  // afterwards instead of running, and Wake ends a poll it may already be in.
  if (!s.ready.WaitFor(std::chrono::seconds(5))) {
    s.abandoned = true;  // the thread destroys what it made when it gets there
    s.closed = true;
    s.Wake();
    throw std::runtime_error("screen window did not open");
  }
  // The thread signalled, but OpenWindow threw. The text stored by Fail becomes the text of this
  // exception.
  if (!s.opened) {
    s.closed = true;
    thread_.Join(std::chrono::seconds(2));
    const std::string error = Error();
    throw std::runtime_error(error.empty() ? "screen window failed" : error);
  }
  // Success: the destructor now takes care of owner.
  forget.armed = false;
}

// Stops and joins the thread, then clears owner under owner_mu. A handler running on the window
// thread therefore either finishes first or sees null and stops.
ScreenOutput::~ScreenOutput() {
  Dispose();
  std::lock_guard lock(state_->owner_mu);
  state_->owner = nullptr;
}

// The window thread's whole life: open, run the loop, tear down, then call the close handlers.
void ScreenOutput::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  {
    // Window lives in this block so that its destructor tears down X and EGL before any handler
    // runs.
    Window w;
    try {
      OpenWindow(s, w);
      // Set only after OpenWindow returns without throwing.
      s.opened = true;
    } catch (const std::exception& e) {
      s.Fail(e.what());
    }
    // Set on success and failure alike; the constructor waits for it and then reads opened.
    s.ready.Set();
    // Events queued while opening are handled once before the first wait, so a window that closed
    // at once is never presented to.
    bool open = s.opened && !s.abandoned && HandleEvents(s, w);
    while (open && !s.disposing.load()) {
      pollfd fds[2] = {{w.conn->Fd(), POLLIN, 0}, {s.wake.Get(), POLLIN, 0}};
      ::poll(fds, 2, 250);
      if (fds[1].revents & POLLIN) {
        // Reading the eventfd resets its counter, so the next poll waits again.
        uint64_t count;
        (void)!::read(s.wake.Get(), &count, sizeof count);
      }
      // Events first: a server that went away is seen here, before a swap could block on it.
      if (s.disposing.load() || (fds[0].revents & (POLLERR | POLLHUP)) || !HandleEvents(s, w)) break;
      if (!Present(s, w)) break;
    }
    // Set before the teardown, so BeginFrame stops handing out frames.
    s.closed = true;
    // Window goes out of scope: unbind, surface, window, context, connection.
  }
  // Handlers run only for a window that opened and then closed by itself: not after Dispose, and
  // not after the constructor gave up.
  if (!s.opened || s.disposing.load() || s.abandoned.load()) return;
  std::vector<ClosedHandler> handlers;
  {
    std::lock_guard lock(s.handlers_mu);
    // Copied under handlers_mu and called outside it, so a handler may add or remove handlers
    // without deadlock.
    for (auto& [token, handler] : s.handlers) handlers.push_back(handler);
  }
  // Held across all the calls, so a destructor on another thread waits for them. It is recursive
  // because a handler that destroys the output on this thread takes the lock again in the
  // destructor.
  std::lock_guard lock(s.owner_mu);
  for (auto& handler : handlers) {
    // Checked before each handler, so an output destroyed or disposed by an earlier handler gets
    // no further calls.
    if (!s.owner || s.disposing.load()) break;
    try {
      // A handler's exception is swallowed so the remaining handlers still run.
      handler(*s.owner);
    } catch (...) {
    }
  }
}

// Render thread. Returns the framebuffer and size to draw into, or nullopt when the output is
// closed or not open, has no free buffer, or failed to resize. EndFrame publishes what was drawn;
// until then the buffer stays Drawing.
std::optional<ScreenTarget> ScreenOutput::BeginFrame() {
  State& s = *state_;
  if (s.closed.load() || !s.opened.load()) return std::nullopt;
  int32_t w = s.width.load(), h = s.height.load();
  // A size reported by the window wins over the current one, and the texture follows it below.
  // pending_size is never cleared, so after a resize every frame uses the window's last reported
  // size.
  if (const uint64_t pending = s.pending_size.load()) {
    w = static_cast<int32_t>(pending >> 32);
    h = static_cast<int32_t>(pending & 0xFFFFFFFFu);
  }
  int index = -1;
  GpuFence presented;
  {
    std::lock_guard lock(s.mu);
    // An Idle buffer is preferred, so a published frame is kept for the window thread whenever
    // possible.
    for (int i = 0; i < 2 && index < 0; ++i) {
      if (s.buffers[i].state == BufferState::Idle) index = i;
    }
    if (index < 0) {
      // The other buffer is being presented: replace the finished frame it never took.
      for (int i = 0; i < 2 && index < 0; ++i) {
        if (s.buffers[i].state == BufferState::Published) index = i;
      }
      // Both buffers are Drawing or Presenting, so there is no frame this tick.
      if (index < 0) return std::nullopt;
      s.skipped.fetch_add(1, std::memory_order_relaxed);
      // The replaced frame counts as skipped; its drawn fence is dropped because that frame will
      // never be shown.
      s.buffers[index].drawn.Reset();
    }
    s.buffers[index].state = BufferState::Drawing;
    // The fence of the last blit from this texture, waited on outside the lock.
    presented = std::move(s.buffers[index].presented);
  }
  State::Buffer& buffer = s.buffers[index];
  presented.GpuWait();  // the window thread's blit from this texture comes first
  try {
    // A new size gets a new texture, and the raised generation tells both threads to rebuild their
    // framebuffers on it.
    if (!buffer.texture || buffer.texture.Width() != w || buffer.texture.Height() != h) {
      buffer.texture.Reset();
      buffer.texture = GlTexture(GL_RGBA8, w, h);
      ++buffer.generation;
    }
    if (s.render_fbo_generation[index] != buffer.generation || !s.render_fbos[index]) {
      s.render_fbos[index] = GlFramebuffer(buffer.texture);
      s.render_fbo_generation[index] = buffer.generation;
    }
  } catch (const std::exception& e) {
    // A failed allocation is stored as the error, the buffer returns to Idle and the frame is
    // dropped; width and height keep their old values.
    s.Fail(std::string("resize ") + e.what());
    std::lock_guard lock(s.mu);
    buffer.state = BufferState::Idle;
    return std::nullopt;
  }
  // Width and Height report the size actually being drawn.
  s.width.store(w);
  s.height.store(h);
  // Remembered for EndFrame, which only this thread calls.
  s.drawing = index;
  return ScreenTarget{s.render_fbos[index].Name(), w, h};
}

// Publishes the frame begun by BeginFrame. It does nothing when no frame is being drawn, so a
// second call has no effect.
void ScreenOutput::EndFrame() {
  State& s = *state_;
  if (s.drawing < 0) return;
  const int index = s.drawing;
  s.drawing = -1;
  // A fence after the frame's commands; Present makes its blit wait for it.
  GpuFence drawn = GpuFence::Insert();
  {
    std::lock_guard lock(s.mu);
    State::Buffer& other = s.buffers[1 - index];
    // An older frame the window thread has not yet taken is dropped and counted as skipped, so
    // only the newest frame is shown.
    if (other.state == BufferState::Published) {
      other.state = BufferState::Idle;
      other.drawn.Reset();
      s.skipped.fetch_add(1, std::memory_order_relaxed);
    }
    s.buffers[index].drawn = std::move(drawn);
    s.buffers[index].state = BufferState::Published;
  }
  // Wakes the window thread to present at once instead of after its 250 ms timeout.
  s.Wake();
}

// Stops the window thread. It can be called again: later calls only set the flags, wake the thread
// and join again.
void ScreenOutput::Dispose() {
  if (!state_) return;
  State& s = *state_;
  s.disposing = true;
  s.closed = true;
  s.Wake();
  if (thread_.IsCurrent()) return;  // inside a WindowClosed handler: the thread tears down after it
  // Waits at most two seconds; the thread tears down its window on the way out.
  thread_.Join(std::chrono::seconds(2));
}

// Tokens start at 1 and rise with each registration; RemoveWindowClosed takes them.
int ScreenOutput::AddWindowClosed(ClosedHandler handler) {
  std::lock_guard lock(state_->handlers_mu);
  const int token = ++state_->next_token;
  state_->handlers.emplace_back(token, std::move(handler));
  return token;
}

// An unknown token removes nothing.
void ScreenOutput::RemoveWindowClosed(int token) {
  std::lock_guard lock(state_->handlers_mu);
  std::erase_if(state_->handlers, [&](const auto& entry) { return entry.first == token; });
}

int32_t ScreenOutput::Id() const { return state_->id; }
int32_t ScreenOutput::Width() const { return state_->width.load(); }
int32_t ScreenOutput::Height() const { return state_->height.load(); }
int64_t ScreenOutput::Presented() const { return state_->presented.load(std::memory_order_relaxed); }
int64_t ScreenOutput::Skipped() const { return state_->skipped.load(std::memory_order_relaxed); }
// True once the window is gone, the output is disposed or marked closed, or it never opened.
bool ScreenOutput::Closed() const { return state_->closed.load(); }
// From then on BeginFrame returns nullopt, while the window thread keeps running.
void ScreenOutput::MarkClosed() { state_->closed = true; }
uint32_t ScreenOutput::WindowId() const { return state_->window.load(); }

// The last stored failure text, or empty when there is none.
std::string ScreenOutput::Error() const {
  auto error = state_->error.Load();
  return error ? *error : std::string();
}

std::vector<DisplayInfo> ScreenOutput::Displays() { return platform::x11::Displays(); }

}  // namespace brenic::engine::render
