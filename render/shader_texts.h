// The shader texts of the renderer, embedded at build time from render/shaders/*.glsl.
#pragma once

#include <string_view>

namespace brenic::engine::render {

std::string_view CompositorGlsl();  // "compositor.glsl"
std::string_view ScaleGlsl();       // "scale.glsl"
std::string_view Nv12Glsl();        // "nv12.glsl"

}  // namespace brenic::engine::render
