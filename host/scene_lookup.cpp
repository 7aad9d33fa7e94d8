/*
 * Every lookup is a linear scan in list order, so the first match wins. FirstScene underlies the
 * scene-based lookups, and PlayerInput links a player to an input by comparing its Video() with
 * each VideoSources entry; SceneUses and FindPlayer combine the two.
 */
#include "host/scene_lookup.h"

#include "platform/base/numbers.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {

const Scene* FirstScene(const SceneList& scenes, const std::string& name) {
  for (const auto& scene : scenes) {
    // Null entries in the list are skipped, never dereferenced.
    if (scene && scene->Name == name) return scene.get();
  }
  return nullptr;
}

int32_t PlayerInput(const EngineSetup& setup, const media::MediaPlayer& player) {
  for (std::size_t i = 0; i < setup.VideoSources.size(); ++i) {
    if (setup.VideoSources[i] == player.Video()) return static_cast<int32_t>(i);
  }
  return -1;
}

bool SceneUses(const EngineSetup& setup, const SceneList& scenes, const std::string& scene_name,
               const media::MediaPlayer& player) {
  const int32_t input = PlayerInput(setup, player);
  const Scene* scene = FirstScene(scenes, scene_name);
  // An unmatched player gives -1, which is tested before SceneShows, so no layer is ever compared
  // with it.
  return scene && input >= 0 && SceneShows(*scene, input);
}

bool SceneShows(const Scene& scene, int32_t input) {
  for (const Layer& layer : scene.Layers) {
    if (layer.Input == input) return true;
  }
  return false;
}

std::shared_ptr<media::MediaPlayer> FindPlayer(const EngineSetup& setup, const SceneList& scenes,
                                               const boost::json::value* args) {
  auto name = platform::Str(args, "player");
  if (!name) name = platform::Str(args, "input");
  if (!name) name = platform::Str(args, "scene");
  const auto players = setup.Players();
  if (name) {
    // Player names are tried before scene names, so a scene sharing a player's name resolves to
    // that player.
    for (const auto& player : players) {
      if (player->Name() == *name) return player;
    }
    const Scene* scene = FirstScene(scenes, *name);
    // Only the scene's front layer counts; a scene without layers means no player.
    if (!scene || scene->Layers.empty()) return nullptr;
    for (const auto& player : players) {
      if (PlayerInput(setup, *player) == scene->Layers.front().Input) return player;
    }
    return nullptr;
  }
  // Truncated before the range test, as every integer argument: 2.9 is the second player.
  const auto index = platform::Num(args, "index");
  if (!index) return nullptr;
  const int32_t position = platform::ToInt32(*index);
  // The index is 1-based and counts only MediaPlayers, while names search setup.Players(): with
  // two media players, 1 and 2 are valid and 0 or 3 give null.
  if (position < 1 || static_cast<std::size_t>(position) > setup.MediaPlayers.size()) return nullptr;
  return setup.MediaPlayers[static_cast<std::size_t>(position) - 1];
}

int32_t ResolveInput(const std::vector<std::string>& input_names, const SceneList& scenes,
                     const std::optional<std::string>& input, const std::optional<std::string>& scene) {
  if (input) {
    for (std::size_t i = 0; i < input_names.size(); ++i) {
      if (input_names[i] == *input) return static_cast<int32_t>(i);
    }
    return -1;
  }
  if (!scene) return -1;
  const Scene* found = FirstScene(scenes, *scene);
  if (!found || found->Layers.empty()) return -1;
  const int32_t first = found->Layers.front().Input;
  // Range-checked against input_names: a front layer on input 5 with three names gives -1.
  return first >= 0 && static_cast<std::size_t>(first) < input_names.size() ? first : -1;
}

}  // namespace brenic::engine::host
