// DisplayInfo: one monitor of the X screen, as output windows cover it and screen capture grabs
// it. Value type, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::platform::x11 {

struct DisplayInfo {
  int32_t Index = 0;  // position in the list
  std::string Name;
  int32_t X = 0;  // root-window coordinates of the top-left corner
  int32_t Y = 0;
  int32_t Width = 0;  // pixels
  int32_t Height = 0;
  bool Primary = false;  // the top-left corner is at 0, 0

  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace brenic::platform::x11
