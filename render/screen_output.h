// ScreenOutput: one output window (program, preview or multiview), full screen on a display or an
// ordinary 960 x 540 window, on the X server of the device's X11 display.
// - The thread "screen-<Id>" owns its own XCB connection, the window, an EGL window surface and a
//   shared context of the device; it handles the window's events and presents.
// - The render thread draws into one of two RGBA8 textures of the window's size (BeginFrame gives
//   the framebuffer) and EndFrame fences, flushes and hands the texture over without waiting. The
//   window thread blits the newest finished frame into the window flipped upright (the share
//   group renders with row 0 at the top) and swaps with interval 0: a swap never runs on the
//   render thread. A finished frame replaced before the window thread took it counts as Skipped.
// - Closing: Escape, the close box (WM_DELETE_WINDOW), another client destroying the window or a
//   broken X connection end the window thread: Closed is set and WindowClosed raised there, unless
//   the engine is closing the window itself (Dispose, no event). Dispose on the window thread
//   (inside a WindowClosed handler) only marks the output; the thread tears down after the
//   handler returns.
// Ownership: the window thread co-owns the shared state and its GL and X objects, so neither the
// 2 s join of Dispose nor the 5 s wait for the window to open frees anything under it. The device
// must outlive the output.
// Threads: constructor, Dispose from the owner (Dispose also from a WindowClosed handler);
// BeginFrame, EndFrame on the render thread (the device's main context current); the getters
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/thread.h"
#include "platform/x11/display_info.h"
#include "platform/x11/screen_kind.h"

namespace brenic::engine::render {

class GpuDevice;

using platform::x11::DisplayInfo;
using platform::x11::ScreenKind;

// Where the render thread draws a window's next frame.
struct ScreenTarget {
  uint32_t Framebuffer = 0;  // a framebuffer of the render thread's context
  int32_t Width = 0;
  int32_t Height = 0;
};

class ScreenOutput {
 public:
  static constexpr int32_t kWindowWidth = 960;
  static constexpr int32_t kWindowHeight = 540;

  using ClosedHandler = std::function<void(ScreenOutput&)>;

  // Test hook: runs on the window thread before it takes each frame (holding it there makes the
  // render thread's frames pile up as Skipped).
  using PresentHook = std::function<void()>;

  // Opens the window and waits up to 5 s for it. Throws std::runtime_error: "screen window failed:
  // no X display" (headless device or no DISPLAY), "CreateWindow failed: <X error>", "screen
  // window did not open", or the window thread's error. A failed open marks the output Closed and
  // still uses an Id.
  ScreenOutput(GpuDevice& device, ScreenKind kind, std::optional<DisplayInfo> display, std::string title,
               PresentHook hook = nullptr);
  ~ScreenOutput();
  ScreenOutput(const ScreenOutput&) = delete;
  ScreenOutput& operator=(const ScreenOutput&) = delete;

  // Render thread: none when closed; otherwise the framebuffer of the current size (the last size
  // the window reported), made anew after a resize.
  std::optional<ScreenTarget> BeginFrame();
  // Render thread: finishes the frame begun (fence and flush) and hands it to the window thread.
  void EndFrame();
  // Closes the window (no WindowClosed) and joins its thread for up to 2 s. Repeatable.
  void Dispose();

  // Handlers run on the window thread; a throwing handler is ignored.
  int AddWindowClosed(ClosedHandler handler);
  void RemoveWindowClosed(int token);

  int32_t Id() const;
  ScreenKind Kind() const { return kind_; }
  const std::optional<DisplayInfo>& Display() const { return display_; }
  int32_t Width() const;
  int32_t Height() const;
  int64_t Presented() const;
  int64_t Skipped() const;
  std::string Error() const;
  bool Closed() const;
  void MarkClosed();
  // The window's X id (0 before it exists), for tests and diagnostics.
  uint32_t WindowId() const;

  // The displays of DISPLAY's screen; empty without an X display.
  static std::vector<DisplayInfo> Displays();

 public:
  struct State;  // shared with the window thread

 private:
  static void Run(const std::shared_ptr<State>& state);

  const ScreenKind kind_;
  const std::optional<DisplayInfo> display_;
  std::shared_ptr<State> state_;
  platform::Thread thread_;
};

}  // namespace brenic::engine::render
