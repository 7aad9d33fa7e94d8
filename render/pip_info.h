// PipInfo: what Compositor::Pips reports for one picture-in-picture slot. Value type.
#pragma once

#include <optional>
#include <string>

#include "render/corner.h"

namespace brenic::engine::render {

struct PipInfo {
  bool On = false;
  std::optional<std::string> SceneName;  // none without a scene
  Corner Where = Corner::BottomRight;
  float Size = 0.28f;
  bool operator==(const PipInfo&) const = default;
};

}  // namespace brenic::engine::render
