/*
 * Opens an EGL display on X11 (xcb or Xlib), on one EGL device or surfaceless, and keeps one live
 * EglDisplay per EGLDisplay handle. Every Open function gets its handle from
 * eglGetPlatformDisplayEXT and passes it to Adopt. Adopt either returns the live owner found in a
 * process-wide registry of weak pointers or initialises the handle and records a new owner. The
 * destructor terminates the handle only when the registry holds no newer live owner, then closes
 * any X connection it owns.
 */
#include "platform/gl/egl_display.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/gl/gpu_error.h"

#ifndef EGL_RENDERER_EXT
#define EGL_RENDERER_EXT 0x335F
#endif

namespace brenic::platform::gl {

namespace {

// Entry points are looked up by name on each call; a null result means the driver does not export
// that function.
template <typename Fn>
Fn Proc(const char* name) {
  return reinterpret_cast<Fn>(eglGetProcAddress(name));
}

const char* ClientExtensions() {
  // A null answer becomes "", so word searches in it simply find nothing.
  const char* ext = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  return ext ? ext : "";
}

EGLDisplay PlatformDisplay(EGLenum platform, void* native, const EGLint* attribs) {
  // The EGL 1.5 eglGetPlatformDisplay aborts under libepoxy while no display exists; the EXT
  // entry point from plain libEGL does not.
  auto get = Proc<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
  if (!get) throw GpuError("eglGetPlatformDisplayEXT failed: not available");
  return get(platform, native, attribs);
}

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
// EGLDisplay handle -> its live owner object. guarded by RegistryMutex()
std::map<EGLDisplay, std::weak_ptr<EglDisplay>>& Registry() {
  // Allocated on the heap and never freed, so displays destroyed during static teardown still find
  // the map.
  static auto* registry = new std::map<EGLDisplay, std::weak_ptr<EglDisplay>>();
  return *registry;
}

}  // namespace

bool HasExtensionWord(const char* list, const char* name) {
  if (!list || !name || !*name) return false;
  const size_t n = std::strlen(name);
  // Only whole words match. Searching "EGL_foo" in "EGL_foo_bar EGL_foo" first hits at 0, where
  // the following '_' fails. The search then skips ahead by the name's length and hits at 12,
  // between a space and the end, so the result is true.
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    const bool start = p == list || p[-1] == ' ';
    const bool end = p[n] == '\0' || p[n] == ' ';
    if (start && end) return true;
  }
  return false;
}

std::vector<EglDeviceInfo> QueryEglDevices() {
  std::vector<EglDeviceInfo> out;
  if (!HasExtensionWord(ClientExtensions(), "EGL_EXT_device_enumeration") &&
      !HasExtensionWord(ClientExtensions(), "EGL_EXT_device_base")) {
    return out;
  }
  auto query_devices = Proc<PFNEGLQUERYDEVICESEXTPROC>("eglQueryDevicesEXT");
  auto query_string = Proc<PFNEGLQUERYDEVICESTRINGEXTPROC>("eglQueryDeviceStringEXT");
  if (!query_devices || !query_string) return out;
  EGLint count = 0;
  // Two calls are made. The first, with no array, only reports the count; the second fills an
  // array of that size and may lower count, which then bounds the loop.
  if (!query_devices(0, nullptr, &count) || count <= 0) return out;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return out;
  for (EGLint i = 0; i < count; ++i) {
    EglDeviceInfo info;
    info.Index = i;
    info.Device = devices[static_cast<size_t>(i)];
    const char* ext = query_string(info.Device, EGL_EXTENSIONS);
    info.Software = HasExtensionWord(ext, "EGL_MESA_device_software");
    // Each string is queried only when the device lists the extension that defines it; a null
    // answer leaves the field empty.
    if (HasExtensionWord(ext, "EGL_EXT_device_drm_render_node")) {
      if (const char* node = query_string(info.Device, EGL_DRM_RENDER_NODE_FILE_EXT)) info.RenderNode = node;
    }
    if (HasExtensionWord(ext, "EGL_EXT_device_query_name")) {
      if (const char* name = query_string(info.Device, EGL_RENDERER_EXT)) info.Renderer = name;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::shared_ptr<EglDisplay> EglDisplay::Adopt(EGLDisplay handle, std::string platform, xcb_connection_t* xcb,
                                              _XDisplay* xlib) {
  // The lock covers lookup, initialisation and insertion, so two threads opening one handle get
  // one object. When a live owner exists, it is returned and the arguments are not stored.
  std::lock_guard lock(RegistryMutex());
  auto& registry = Registry();
  if (auto it = registry.find(handle); it != registry.end()) {
    if (auto live = it->second.lock()) return live;  // same device asked twice: same display
  }
  auto display = std::shared_ptr<EglDisplay>(new EglDisplay());
  display->platform_ = std::move(platform);
  EGLint major = 0, minor = 0;
  // A throw here leaves the registry unchanged and the object without a handle or connections, so
  // its destructor neither terminates nor closes anything.
  if (!eglInitialize(handle, &major, &minor)) {
    const int error = eglGetError();
    throw GpuError(std::string("eglInitialize failed: ") + EglErrorName(error));
  }
  display->display_ = handle;
  display->xcb_ = xcb;  // owned from here on; the caller closes it on a throw above
  display->xlib_ = xlib;
  const char* ext = eglQueryString(handle, EGL_EXTENSIONS);
  display->extensions_ = ext ? ext : "";
  // Replaces any expired entry for the handle, so an older owner still being destroyed finds a
  // live entry and skips eglTerminate.
  registry[handle] = display;
  return display;
}

std::shared_ptr<EglDisplay> EglDisplay::OpenX11() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) throw GpuError("X11 display failed: DISPLAY is not set");
  if (HasExtensionWord(ClientExtensions(), "EGL_EXT_platform_xcb")) {
    int screen = 0;
    xcb_connection_t* xcb = xcb_connect(nullptr, &screen);
    if (!xcb || xcb_connection_has_error(xcb)) {
      if (xcb) xcb_disconnect(xcb);
      throw GpuError(std::string("xcb_connect failed: cannot open display ") + name);
    }
    // xcb_connect stored the default screen number in screen; the attribute list selects that
    // screen.
    const EGLint attribs[] = {EGL_PLATFORM_XCB_SCREEN_EXT, screen, EGL_NONE};
    EGLDisplay handle = PlatformDisplay(EGL_PLATFORM_XCB_EXT, xcb, attribs);
    if (handle == EGL_NO_DISPLAY) {
      xcb_disconnect(xcb);
      ThrowEglError("eglGetPlatformDisplayEXT(xcb)");
    }
    // Until Adopt stores the connection, this function owns it and closes it on any failure.
    try {
      return Adopt(handle, "x11", xcb, nullptr);
    } catch (...) {
      xcb_disconnect(xcb);
      throw;
    }
  }
  if (!HasExtensionWord(ClientExtensions(), "EGL_KHR_platform_x11") &&
      !HasExtensionWord(ClientExtensions(), "EGL_EXT_platform_x11")) {
    throw GpuError("X11 display failed: EGL has no X11 platform");
  }
  static std::once_flag threads_once;
  // XInitThreads runs once per process, before the first Xlib display is opened here.
  std::call_once(threads_once, [] { XInitThreads(); });
  Display* xlib = XOpenDisplay(nullptr);
  if (!xlib) throw GpuError(std::string("XOpenDisplay failed: cannot open display ") + name);
  EGLDisplay handle = PlatformDisplay(EGL_PLATFORM_X11_KHR, xlib, nullptr);
  if (handle == EGL_NO_DISPLAY) {
    XCloseDisplay(xlib);
    ThrowEglError("eglGetPlatformDisplayEXT(x11)");
  }
  try {
    return Adopt(handle, "x11", nullptr, xlib);
  } catch (...) {
    XCloseDisplay(xlib);
    throw;
  }
}

std::shared_ptr<EglDisplay> EglDisplay::OpenDevice(EGLDeviceEXT device) {
  EGLDisplay handle = PlatformDisplay(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
  if (handle == EGL_NO_DISPLAY) ThrowEglError("eglGetPlatformDisplayEXT(device)");
  return Adopt(handle, "device", nullptr, nullptr);
}

std::shared_ptr<EglDisplay> EglDisplay::OpenSurfaceless() {
  EGLDisplay handle = PlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (handle == EGL_NO_DISPLAY) ThrowEglError("eglGetPlatformDisplayEXT(surfaceless)");
  return Adopt(handle, "surfaceless", nullptr, nullptr);
}

EglDisplay::~EglDisplay() {
  if (display_ != EGL_NO_DISPLAY) {
    // Under the registry lock: a racing Open of the same handle either finds nothing and
    // initialises afresh after this terminate, or already made a new owner, which then keeps it.
    std::lock_guard lock(RegistryMutex());
    auto& registry = Registry();
    auto it = registry.find(display_);
    // This object's own entry has already expired by now. A missing or expired entry means no
    // other owner, so the entry is erased and the handle terminated; a live entry belongs to a
    // newer owner and is left alone.
    if (it == registry.end() || it->second.expired()) {
      if (it != registry.end()) registry.erase(it);
      eglTerminate(display_);
    }
  }
  // The connections close only after eglTerminate, since the display was made on them.
  if (xcb_) xcb_disconnect(xcb_);
  if (xlib_) XCloseDisplay(xlib_);
}

bool EglDisplay::HasExtension(const char* name) const { return HasExtensionWord(extensions_.c_str(), name); }

EGLDeviceEXT EglDisplay::Device() const {
  if (!HasExtensionWord(ClientExtensions(), "EGL_EXT_device_query")) return EGL_NO_DEVICE_EXT;
  auto query = Proc<PFNEGLQUERYDISPLAYATTRIBEXTPROC>("eglQueryDisplayAttribEXT");
  EGLAttrib value = 0;
  if (!query || !query(display_, EGL_DEVICE_EXT, &value)) return EGL_NO_DEVICE_EXT;
  // The attribute comes back as an integer holding the device handle.
  return reinterpret_cast<EGLDeviceEXT>(value);
}

bool EglDisplay::IsSoftware() const {
  EGLDeviceEXT device = Device();
  // Without a queryable device, only a surfaceless display counts as software.
  if (device == EGL_NO_DEVICE_EXT) return platform_ == "surfaceless";
  auto query_string = Proc<PFNEGLQUERYDEVICESTRINGEXTPROC>("eglQueryDeviceStringEXT");
  return query_string && HasExtensionWord(query_string(device, EGL_EXTENSIONS), "EGL_MESA_device_software");
}

}  // namespace brenic::platform::gl
