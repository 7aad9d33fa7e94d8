// ClampKeepNaN: the range clamp of the scene and switching model. Unlike std::clamp it is defined
// for NaN and lets it through unchanged, so a NaN setting stays visible instead of turning into a
// plausible edge value. Pure function, any thread.
#pragma once

namespace brenic::engine {

constexpr float ClampKeepNaN(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace brenic::engine
