// XFixture: a private Xvfb (its own display), DISPLAY pointing at it, a device on that server's EGL
// display (main context current on the test thread) and an X connection of the test's own that
// plays the user and the window manager. Test code only.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11/testing/xvfb_server.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"
#include "render/gpu_device.h"
#include "render/screen_output.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render::testing {

using platform::x11::XcbConnection;
using platform::x11::XcbReply;
using platform::x11::testing::XvfbServer;

// A private X server, DISPLAY pointing at it, a device on it (main context current here) and a
// connection of the test's own.
struct XFixture {
  std::unique_ptr<XvfbServer> server = std::make_unique<XvfbServer>("1280x720x24");
  std::unique_ptr<GpuDevice> device;
  std::optional<XcbConnection> peer;

  XFixture() {
    KeepDriverLoaded();
    setenv("DISPLAY", server->Display().c_str(), 1);
    GpuDeviceOptions options;
    options.Display = platform::gl::DisplayKind::X11;
    device = std::make_unique<GpuDevice>(0, true, options);
    peer = XcbConnection::Open(server->Display().c_str());
  }
  ~XFixture() {
    device->Dispose();
    unsetenv("DISPLAY");
  }

  // Draws the top half red and the bottom half blue into the window's next frame.
  bool DrawFrame(ScreenOutput& out) {
    auto target = out.BeginFrame();
    if (!target) return false;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target->Framebuffer);
    glViewport(0, 0, target->Width, target->Height);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, target->Width, target->Height / 2);  // rows 0.. = the top
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(0, target->Height / 2, target->Width, target->Height - target->Height / 2);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    out.EndFrame();
    return true;
  }

  std::string Property(uint32_t window, const char* name, const char* type) {
    xcb_connection_t* c = peer->Get();
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, peer->InternAtom(name), peer->InternAtom(type), 0, 1024), nullptr));
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
  }

  xcb_get_geometry_reply_t Geometry(uint32_t window) {
    XcbReply<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(peer->Get(), xcb_get_geometry(peer->Get(), window), nullptr));
    return reply ? *reply : xcb_get_geometry_reply_t{};
  }

  // (r, g, b) of one window pixel.
  std::array<int, 3> Pixel(uint32_t window, int x, int y) {
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        peer->Get(),
        xcb_get_image(peer->Get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      1, 1, ~0u),
        nullptr));
    if (!reply || xcb_get_image_data_length(reply.get()) < 3) return {-1, -1, -1};
    const uint8_t* p = xcb_get_image_data(reply.get());
    return {p[2], p[1], p[0]};
  }

  void Send(uint32_t window, uint32_t mask, const void* event) {
    xcb_send_event(peer->Get(), 0, window, mask, static_cast<const char*>(event));
    xcb_flush(peer->Get());
  }
};

}  // namespace brenic::engine::render::testing
