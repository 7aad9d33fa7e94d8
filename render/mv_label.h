// MvLabel: one multiview label, the tile's rectangle in pixels of the multiview texture, the text
// and whether it is drawn in gold (preview and program boxes) instead of white. A plain value.
#pragma once

#include <string>

namespace brenic::engine::render {

struct MvLabel {
  float X = 0;
  float Y = 0;
  float W = 0;
  float H = 0;
  std::string Text;
  bool Gold = false;

  bool operator==(const MvLabel&) const = default;
};

}  // namespace brenic::engine::render
