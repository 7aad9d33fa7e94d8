// A built scene shared the way the switcher keeps its scenes, for the host tests.
#pragma once

#include <memory>
#include <utility>

#include "core/scene.h"

namespace brenic::engine::host::test_scenes {

inline ScenePtr Share(Scene scene) { return std::make_shared<const Scene>(std::move(scene)); }

}  // namespace brenic::engine::host::test_scenes
