// CaptureTarget: one thing screen capture can show, as the host lists it for clients. Value type.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::engine::capture::screen {

struct CaptureTarget {
  std::string Kind;  // "screen" or "window"
  int64_t Id = 0;    // display index or X window id
  std::string Name;  // display name or the window's title (trimmed)
  std::string App;   // empty for a screen; the window's program name, or empty when unknown
  int32_t Width = 0;
  int32_t Height = 0;

  bool operator==(const CaptureTarget&) const = default;
  // Kind + "://" + Id in decimal, e.g. "screen://0".
  std::string Device() const { return Kind + "://" + std::to_string(Id); }
};

}  // namespace brenic::engine::capture::screen
