// ScreensTarget: what the screen commands need of the engine: the monitors, the compositor's list
// of output windows, opening one, the multiview tiles, the engine executor and the state
// notification. The live engine's version drives the real windows (live_screens_target.h); tests
// put a recording fake in its place.
// Threads: every member from any thread (command threads, the engine executor); the closed
// callback of OpenScreen runs on the window's own thread and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/display_info.h"
#include "platform/x11/screen_kind.h"
#include "render/multiview_layout.h"

namespace brenic::engine::host {

using platform::x11::DisplayInfo;
using platform::x11::ScreenKind;

// One output window as the commands see it at one moment.
struct ScreenInfo {
  int32_t Id = 0;
  ScreenKind Kind = ScreenKind::Multiview;
  std::optional<DisplayInfo> Display;  // none: an ordinary window
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t Presented = 0;
  int64_t Skipped = 0;
  std::string Error;   // empty: none
  bool Closed = false;  // the window went away or a close was asked
};

class ScreensTarget {
 public:
  virtual ~ScreensTarget() = default;

  // The monitors of the X screen; throws what listing them throws.
  virtual std::vector<DisplayInfo> Displays() = 0;
  // The compositor's windows, in the order they were added.
  virtual std::vector<ScreenInfo> Screens() = 0;
  // Sets the closed flag of the window with that id (none: nothing).
  virtual void MarkClosed(int32_t id) = 0;
  // Takes the window with that id out of the compositor and disposes it (none: nothing). Joins the
  // window's thread: never call it on that thread.
  virtual void RemoveScreen(int32_t id) = 0;
  // Opens a window and adds it to the compositor; closed runs on the window's thread when the user
  // closes it. Throws what opening throws, with nothing left open.
  virtual ScreenInfo OpenScreen(ScreenKind kind, std::optional<DisplayInfo> display, const std::string& title,
                                std::function<void()> closed) = 0;
  // Video input names in input order, and the stinger player's input (-1: none).
  virtual std::vector<std::string> InputNames() = 0;
  virtual int32_t StingerInput() = 0;
  virtual void SetMultiviewInputs(std::vector<render::MultiviewInput> inputs, const std::string& language) = 0;
  // Runs task on the engine executor; false once the executor stopped.
  virtual bool Post(std::function<void()> task) = 0;
  virtual void Raise(const std::vector<std::string>& keys) = 0;
};

}  // namespace brenic::engine::host
