// The chroma key's words for clients: colour names and "#rrggbb" texts, and the key document an
// input shows (amounts in thousandths, colours as "#rrggbb", the background picture's file).
// Pure; any thread.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/chroma_key.h"

namespace brenic::engine::host {

struct KeyColour {
  float R = 0, G = 0, B = 0;  // 0..1
};

// A colour name of the table ("green", "blue", "magenta", "black", "white", "gold", "grey", in
// any ASCII case), or exactly "#" and six ASCII hex digits in either case; else none. Blanks,
// signs, "0x" and the three-digit form are refused.
std::optional<KeyColour> ParseColour(std::string_view text);
// "#" and each channel rounded (halves to even) from 0..1 to 0..255, two lower-case hex digits.
std::string Hex(float r, float g, float b);
// {"on","color","similarity","smoothness","spill","bg","bgImage"}; image: the input's stored
// background picture file.
boost::json::object KeyJson(const ChromaKey& key, const std::optional<std::string>& image);

}  // namespace brenic::engine::host
