// The capture targets of an X display: every monitor (display list order), then the top-level
// windows a user would pick, topmost first (_NET_CLIENT_LIST_STACKING when a window manager keeps
// it, else the root's children). A window is listed when it is viewable, not minimised (HIDDEN
// state or Iconic WM_STATE), not the desktop, not a tool window (override-redirect, or a type
// other than NORMAL and DIALOG), has no WM_TRANSIENT_FOR owner, has a title after trimming
// (_NET_WM_NAME, else WM_NAME read as Latin-1), does not belong to this process, and is at least
// 120 x 80. Its program comes from the client's pid (X-Resource, else _NET_WM_PID): the basename
// of /proc/<pid>/exe, else /proc/<pid>/comm, else empty.
// Any thread; opens its own connection for the call.
#pragma once

#include <vector>

#include "capture/screen/capture_target.h"

namespace brenic::engine::capture::screen {

// display: null for DISPLAY. Empty when there is no X display.
std::vector<CaptureTarget> ListCaptureTargets(const char* display = nullptr);

}  // namespace brenic::engine::capture::screen
