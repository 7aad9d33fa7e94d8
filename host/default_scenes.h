// DefaultScenes: the scene list the live engine starts with, from the start-up configuration.
// - The live inputs (every kind but "media") get the default layouts (one full-picture scene
//   each, then picture-in-picture and split of the first two, a grid of the first four), and each
//   ordinary player's input its own full-picture scene after them.
// - Without live inputs the default layouts are made over the ordinary players' inputs.
// - The replay player's input gets one full-picture scene "Replay" at the end, so a replay can go
//   to air; the stinger's input gets none (it is drawn by the stinger transition only).
// Layer inputs are positions in VideoSources, whatever order the inputs were added in.
// Throws std::invalid_argument("at least one video input") when no scene results. Pure.
#pragma once

#include "core/scene.h"
#include "host/engine_setup.h"

namespace brenic::engine::host {

SceneList DefaultScenes(const EngineSetup& setup);

}  // namespace brenic::engine::host
