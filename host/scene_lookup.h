// The lookups several commands share: whether a scene shows a player's picture, which player a
// command means, and which input it means. Names compare exactly; the first scene of a name
// counts. Read-only over the start-up configuration and the current scene list; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/scene.h"
#include "host/engine_setup.h"

namespace brenic::engine::host {

// The first scene called name, or null.
const Scene* FirstScene(const SceneList& scenes, const std::string& name);
// True when a layer of the scene shows the input.
bool SceneShows(const Scene& scene, int32_t input);
// Position of the player's video face among the inputs, or -1.
int32_t PlayerInput(const EngineSetup& setup, const media::MediaPlayer& player);
// True when the first scene called scene_name has a layer showing the player's input.
bool SceneUses(const EngineSetup& setup, const SceneList& scenes, const std::string& scene_name,
               const media::MediaPlayer& player);
// The player a command names: "player", else "input", else "scene" (the first that is a string):
// a player of that name, else the player whose input is the first layer of the scene of that
// name. Without a name, "index" truncated, then 1..number of ordinary players. Null when none.
std::shared_ptr<media::MediaPlayer> FindPlayer(const EngineSetup& setup, const SceneList& scenes,
                                               const boost::json::value* args);
// With an input name: the index of the first input of that name, else -1 (the scene is not
// consulted). Else with a scene name: the first layer's input of the first scene of that name when
// it is a valid input index, else -1.
int32_t ResolveInput(const std::vector<std::string>& input_names, const SceneList& scenes,
                     const std::optional<std::string>& input, const std::optional<std::string>& scene);

}  // namespace brenic::engine::host
