// The scene and switching sections of the state document: canvas, scene list, the running
// transition ("mix"), the T-bar style, the layout preset table and the tally. Input indices become
// the input's source name; an index outside the input list is dropped. Built from the values
// passed in (each read once by the caller) or from the switcher's getters. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/rational.h"
#include "core/scene.h"
#include "core/switcher.h"

namespace brenic::engine::host {

// {"w","h","fps"}: the rate as a double to 3 decimals.
boost::json::object CanvasJson(int32_t width, int32_t height, Rational fps);
// One {"name","layout","inputs"} per scene, in order.
boost::json::array ScenesJson(const SceneList& scenes, const std::vector<std::string>& input_names);
// null while no transition runs; else {"from","to","pos" (3 decimals),"style" ("fade" without one)}.
boost::json::value MixJson(const Switcher& switcher);
// {"split2":2,...} in the preset table's order.
boost::json::object LayoutsJson();
// {"pgm": inputs of the program scene, then of every picture-in-picture scene on air, each once;
//  "pvw": inputs of the preview scene}. The first scene of each name counts; a missing one adds
// nothing.
boost::json::object TallyJson(const SceneList& scenes, const std::string& program, const std::string& preview,
                              const SceneList& pips_on_air, const std::vector<std::string>& input_names);

}  // namespace brenic::engine::host
