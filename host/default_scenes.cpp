/*
 * Builds the start-up scene list by sorting each video input into one of four groups (live,
 * ordinary player, replay or stinger) and turning the groups into scenes. AddDefaults lays the
 * default layouts over one group's names and then moves each layer's input from its position in
 * the group to its position in VideoSources.
 */
#include "host/default_scenes.h"

#include <stdexcept>

#include "core/layouts.h"

namespace brenic::engine::host {

namespace {

// The default layouts over some inputs, their layers pointed at the inputs' real positions.
void AddDefaults(const std::vector<int32_t>& inputs, const EngineSetup& setup, SceneList& scenes) {
  std::vector<std::string> names;
  for (const int32_t i : inputs) names.push_back(setup.VideoSources[static_cast<std::size_t>(i)]->Name());
  for (const ScenePtr& scene : Layouts::Defaults(names)) {
    Scene placed = *scene;
    // Layouts::Defaults numbers layers by their position in names, so with live inputs at
    // positions 2 and 5 a layer on input 1 becomes input 5.
    for (Layer& layer : placed.Layers) layer.Input = inputs[static_cast<std::size_t>(layer.Input)];
    scenes.push_back(std::make_shared<const Scene>(std::move(placed)));
  }
}

}  // namespace

SceneList DefaultScenes(const EngineSetup& setup) {
  // The replay and stinger are matched by pointer, so their inputs are found wherever they sit in
  // VideoSources; without one, its pointer stays null.
  const IVideoSource* replay = setup.Replay ? setup.Replay->Video().get() : nullptr;
  const IVideoSource* stinger = setup.Stinger() ? setup.Stinger()->Video().get() : nullptr;
  std::vector<int32_t> live, players;
  int32_t replay_input = -1;
  for (std::size_t i = 0; i < setup.VideoSources.size(); ++i) {
    const IVideoSource* source = setup.VideoSources[i].get();
    const auto index = static_cast<int32_t>(i);
    if (source == replay) {
      replay_input = index;
    } else if (source == stinger) {
      continue;
    } else if (source->Kind() == "media") {
      players.push_back(index);
    } else {
      live.push_back(index);
    }
  }
  SceneList scenes;
  // Players get one full scene each only when live inputs took the default layouts; otherwise the
  // players take the layouts themselves.
  if (!live.empty()) {
    AddDefaults(live, setup, scenes);
    for (const int32_t i : players) {
      scenes.push_back(std::make_shared<const Scene>(
          Layouts::Full(setup.VideoSources[static_cast<std::size_t>(i)]->Name(), i)));
    }
  } else {
    AddDefaults(players, setup, scenes);
  }
  if (replay_input >= 0) scenes.push_back(std::make_shared<const Scene>(Layouts::Full("Replay", replay_input)));
  // Only an empty list is refused; a list holding just the "Replay" scene passes.
  if (scenes.empty()) throw std::invalid_argument("at least one video input");
  return scenes;
}

}  // namespace brenic::engine::host
