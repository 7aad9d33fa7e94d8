// EglDisplay: one initialised EGL display that a share group lives on, and the choice of it.
// - X11: DISPLAY set -> the X11 platform (EGL_EXT_platform_xcb when listed, else
//   EGL_KHR_platform_x11 on an Xlib display opened after XInitThreads). Output windows use the
//   same connection. The GPU is then the X server's.
// - Headless: the device platform on one EGL device (adapter choice by device), else surfaceless.
// Contexts on different displays cannot share, so every context of a group uses one EglDisplay.
// Ownership: shared by the group, its contexts and probes. eglTerminate kills every context on
// the display and one device asked for twice is the same EGLDisplay handle, so a process-wide
// registry hands out the live object for a handle and only the last owner terminates it.
// Any thread; every EGL entry point comes from plain libEGL (extensions via eglGetProcAddress).
#pragma once

// epoxy first: it defines the Khronos types that EGL's headers would define again.
#include <epoxy/gl.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;
struct _XDisplay;

namespace brenic::platform::gl {

enum class DisplayKind { Auto, X11, Headless };

// One EGL device as eglQueryDevicesEXT lists it (Index = list order).
struct EglDeviceInfo {
  int Index = 0;
  EGLDeviceEXT Device = EGL_NO_DEVICE_EXT;
  bool Software = false;          // EGL_MESA_device_software
  std::string RenderNode;         // "/dev/dri/renderD128" or empty
  std::string Renderer;           // EGL_RENDERER_EXT where offered, else empty
};

// The devices of the device platform; empty when EGL_EXT_device_enumeration is missing.
std::vector<EglDeviceInfo> QueryEglDevices();

class EglDisplay {
 public:
  // Throws GpuError with the failing call and EGL error.
  static std::shared_ptr<EglDisplay> OpenX11();
  static std::shared_ptr<EglDisplay> OpenDevice(EGLDeviceEXT device);
  static std::shared_ptr<EglDisplay> OpenSurfaceless();

  ~EglDisplay();
  EglDisplay(const EglDisplay&) = delete;
  EglDisplay& operator=(const EglDisplay&) = delete;

  EGLDisplay Handle() const { return display_; }
  bool IsX11() const { return xcb_ != nullptr || xlib_ != nullptr; }
  // The X connection output windows use; null when headless.
  xcb_connection_t* Xcb() const { return xcb_; }
  // "x11", "device" or "surfaceless".
  const std::string& Platform() const { return platform_; }
  bool HasExtension(const char* name) const;
  // The EGL device behind the display (EGL_EXT_device_query), or EGL_NO_DEVICE_EXT.
  EGLDeviceEXT Device() const;
  // Whether the display's device is Mesa's software rasteriser.
  bool IsSoftware() const;

 private:
  EglDisplay() = default;
  static std::shared_ptr<EglDisplay> Adopt(EGLDisplay handle, std::string platform, xcb_connection_t* xcb,
                                           _XDisplay* xlib);

  EGLDisplay display_ = EGL_NO_DISPLAY;
  std::string platform_;
  std::string extensions_;
  xcb_connection_t* xcb_ = nullptr;  // owned when set (closed after eglTerminate)
  _XDisplay* xlib_ = nullptr;        // owned when set
};

// True when name is a word of the space-separated extension list.
bool HasExtensionWord(const char* list, const char* name);

}  // namespace brenic::platform::gl
