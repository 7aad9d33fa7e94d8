// ScreenCaptureSource: a video input showing one monitor ("screen://N", N from the display list)
// or one top-level X window ("window://ID", the decimal window id), fitted into the canvas with
// black bars and written into the ring as Bgra.
// One thread per source, "screen-" + name, does all the X work on the source's own connection:
// it waits in poll on the connection and the stop descriptor (at most 50 ms), grabs when DAMAGE
// reported a change (at most once per canvas frame interval), re-publishes the last picture when
// nothing changed for 100 ms, and checks every 250 ms that the window or monitor still exists.
// States: Starting until the first picture, then Connected; Error "screen capture: ..." when the
// start failed (nothing is retried) or one frame failed (the next good frame reconnects);
// Disconnected "the window was closed" when the window or monitor went away or the X server
// did (re-publishing stops); Stopped after Stop.
// Threads: Start, Stop and Dispose on command threads (serialised); Stop breaks a reply wait on a
// hung server by shutting the connection's socket, so the join always ends. No state is set by
// the thread after Stop returned.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/screen/capture_target.h"
#include "core/rational.h"
#include "core/video_source_base.h"
#include "platform/base/thread.h"

namespace brenic::engine::capture::screen {

class ScreenCaptureSource final : public VideoSourceBase {
 public:
  struct Device {
    std::string Kind;  // "screen" or "window"; empty when the text is not a capture device
    int64_t Id = 0;
    bool operator==(const Device&) const = default;
  };
  // "screen://N" or "window://N" (prefix in any case; N a non-negative decimal integer, white
  // space and a sign allowed around it).
  static Device Parse(std::string_view device);
  // Null when the device can be captured now, else "screen://N or window://HANDLE",
  // "screen capture is not supported here (no X11 display)", "the window is closed" or
  // "no such screen", checked in that order.
  static std::optional<std::string> Validate(const std::string& device);
  // An X display with Composite and DAMAGE is reachable.
  static bool Supported();
  // Monitors, then windows (capture_targets.h); empty without a display.
  static std::vector<CaptureTarget> Targets();

  // The format is fixed here: the canvas size rounded down to even sides, Bgra, the canvas rate,
  // Bt709, limited range. Throws for a canvas below 2 x 2.
  ScreenCaptureSource(std::string name, std::string device, int32_t canvas_width, int32_t canvas_height,
                      Rational rate);
  ~ScreenCaptureSource() override;

  std::string Kind() const override { return "screen"; }
  // Opens the capture (errors become the Error state, never an exception) and starts the thread;
  // nothing while a thread runs.
  void Start() override;
  void Stop() override;

 private:
  struct Run;
  void Loop(Run& run);
  // Sets the state unless the run was stopped (serialised with Stop by the run's lock).
  void Report(Run& run, SourceState state, std::optional<std::string> error = std::nullopt);

  const std::string device_;
  const VideoFormat format_;
  std::mutex life_mu_;           // serialises Start and Stop
  std::shared_ptr<Run> run_;     // guarded by life_mu_
  platform::Thread thread_;      // guarded by life_mu_
};

}  // namespace brenic::engine::capture::screen
