// XcbCapture: the X side of one screen or window capture, on a connection of its own.
// - Screen N: the rectangle of display N (platform/x11 display list) grabbed from the root
//   window; DAMAGE on the root sees drawing in every client window.
// - Window ID: redirected with Composite (automatic), grabbed from its named pixmap, so covering
//   windows do not show; the pixmap is named again after a resize and after mapping. The pixmap
//   includes the border, so the grab starts at (border, border).
// - Grabs go through MIT-SHM into a memfd segment (no SysV segment to leak), else GetImage.
//   24- and 32-bit depths read as x8r8g8b8 (alpha ignored); others are refused.
// - The cursor (XFIXES, premultiplied ARGB) is drawn over the grab at pointer - hot spot.
// Errors while opening throw CaptureError with the user-facing text (without "screen capture: ").
// One thread at a time: the source opens it on the caller of Start, then hands it to its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brenic::engine::capture::screen {

class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class XcbCapture {
 public:
  enum class Target { Screen, Window };
  static constexpr const char* kNotSupported = "screen capture is not supported here (no X11 display)";

  struct Image {
    const uint8_t* Data = nullptr;  // x8r8g8b8, valid until the next Grab
    int32_t Width = 0, Height = 0, Stride = 0;
  };
  struct Events {
    bool Damaged = false;  // content changed since the last grab
    bool Closed = false;   // the window was destroyed or the connection broke
  };

  // display: null for DISPLAY. Throws CaptureError.
  static std::unique_ptr<XcbCapture> Open(Target target, int64_t id, bool use_shm = true,
                                          const char* display = nullptr);
  ~XcbCapture();
  XcbCapture(const XcbCapture&) = delete;
  XcbCapture& operator=(const XcbCapture&) = delete;

  // The connection's descriptor, for poll().
  int Fd() const;
  // Reads every queued event without blocking and adds what it saw to events.
  void Pump(Events& events);
  // The current picture, the cursor drawn in; none while a window is not viewable (unmapped or
  // minimised: keep the last picture). Throws CaptureError on other failures.
  std::optional<Image> Grab(bool cursor = true);
  // One round trip: false when the window or the monitor is gone or the connection broke. A
  // monitor that changed its rectangle is followed.
  bool Alive();
  bool UsesShm() const;
  // The pointer moved since the last grab (one small round trip).
  bool PointerMoved();
  // Any thread: shuts the connection's socket, so a reply wait blocked on a hung server returns
  // (as a broken connection). The owner still closes the connection.
  void Interrupt();

 private:
  struct State;
  explicit XcbCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace brenic::engine::capture::screen
