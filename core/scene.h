// Scene: what the switcher puts on preview or program: a named list of layers, drawn first to
// last. Scenes are immutable once built and shared as ScenePtr: the render thread draws a scene
// while command threads build the next list, so a change builds new scenes and a new SceneList
// and hands it to Switcher::ReplaceScenes. Never edit a scene that has been shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/layer.h"

namespace brenic::engine {

struct Scene {
  std::string Name;    // the switcher's key; compared exactly
  std::string Layout;  // "full", "pip", "split", "grid4" or a preset name
  std::vector<Layer> Layers;

  // The distinct Input values of the layers, in order of first appearance.
  std::vector<int32_t> Inputs() const;
};

using ScenePtr = std::shared_ptr<const Scene>;
using SceneList = std::vector<ScenePtr>;

}  // namespace brenic::engine
