/*
 * Turns the scene list, the switcher's state and the preset table into Boost.JSON values.
 * ScenesJson and TallyJson both go through AddInputs, which maps input indices to names and
 * filters them through a seen list the caller owns, so one output list can gather several scenes
 * without repeats.
 */
#include "host/scene_documents.h"

#include <algorithm>

#include "core/layouts.h"
#include "host/document_numbers.h"
#include "host/scene_lookup.h"

namespace brenic::engine::host {

namespace json = boost::json;

namespace {

// Appends the names of the scene's valid inputs not yet in seen.
void AddInputs(const Scene* scene, const std::vector<std::string>& names, std::vector<int32_t>& seen,
               json::array& out) {
  if (!scene) return;
  for (const int32_t input : scene->Inputs()) {
    // An index is kept only inside 0..names.size()-1: with three names, inputs -1 and 3 are both
    // skipped.
    if (input < 0 || static_cast<std::size_t>(input) >= names.size()) continue;
    // A repeat is dropped, so the output keeps each input at its first appearance.
    if (std::find(seen.begin(), seen.end(), input) != seen.end()) continue;
    seen.push_back(input);
    out.emplace_back(names[static_cast<std::size_t>(input)]);
  }
}

}  // namespace

json::object CanvasJson(int32_t width, int32_t height, Rational fps) {
  return json::object{{"w", width}, {"h", height}, {"fps", Round(fps.Value(), 3)}};
}

json::array ScenesJson(const SceneList& scenes, const std::vector<std::string>& input_names) {
  json::array list;
  for (const auto& scene : scenes) {
    if (!scene) continue;
    json::array inputs;
    // Fresh for each scene, so an input shown by two scenes is listed under both.
    std::vector<int32_t> seen;
    AddInputs(scene.get(), input_names, seen, inputs);
    json::object o;
    o["name"] = scene->Name;
    o["layout"] = scene->Layout;
    o["inputs"] = std::move(inputs);
    list.push_back(std::move(o));
  }
  return list;
}

json::value MixJson(const Switcher& switcher) {
  const float position = switcher.MixPosition();
  // Written as a negated test so that a NaN position, like any negative one, also gives null.
  if (!(position >= 0)) return nullptr;
  json::object mix;
  mix["from"] = switcher.ProgramName();
  mix["to"] = switcher.PreviewName();
  mix["pos"] = Round(position, 3);
  const auto style = switcher.CurrentStyle();
  mix["style"] = style ? style->Id() : std::string("fade");
  return mix;
}

json::object LayoutsJson() {
  json::object table;
  for (const LayoutPreset& preset : Layouts::Presets) table[preset.Name] = preset.Pictures;
  return table;
}

json::object TallyJson(const SceneList& scenes, const std::string& program, const std::string& preview,
                       const SceneList& pips_on_air, const std::vector<std::string>& input_names) {
  json::array pgm, pvw;
  std::vector<int32_t> seen;
  // The program scene and the picture-in-picture scenes share seen, so an input on both appears
  // once in pgm.
  AddInputs(FirstScene(scenes, program), input_names, seen, pgm);
  for (const auto& pip : pips_on_air) AddInputs(pip.get(), input_names, seen, pgm);
  // Cleared so pvw is built on its own: an input on both program and preview is listed in both.
  seen.clear();
  AddInputs(FirstScene(scenes, preview), input_names, seen, pvw);
  return json::object{{"pgm", std::move(pgm)}, {"pvw", std::move(pvw)}};
}

}  // namespace brenic::engine::host
