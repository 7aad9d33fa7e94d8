// The overlay sections of the state document, also returned by the scene commands: the
// picture-in-picture list ("pips") and the graphics document ("graphics"), and the corner words
// both use ("tl", "tr", "bl", "br"). Built from the compositor's snapshots; pure, any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "render/corner.h"
#include "render/graphics_state.h"
#include "render/pip_info.h"

namespace brenic::engine::host {

// "tl", "tr", "bl", "br" exactly; anything else none.
std::optional<render::Corner> ParseCorner(std::string_view text);
// The inverse of ParseCorner; a value outside the enumeration is written "br".
std::string_view CornerId(render::Corner corner);
// One {"slot","on","scene","corner","size"} per slot in slot order: slot from 1, size as a whole
// percentage.
boost::json::array PipsJson(const std::array<render::PipInfo, 4>& pips);
// {"logo","ticker","clock","card","ftb","titleStyle"}; the lower-third title has no entry.
boost::json::object GraphicsJson(const render::GraphicsState& g);

}  // namespace brenic::engine::host
