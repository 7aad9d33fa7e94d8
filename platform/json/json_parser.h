// The engine's JSON parser: Boost.JSON's parser with our number handling. Doubles are re-read with
// std::from_chars (correctly rounded; Boost 1.81's own conversion is off by one ulp for some
// inputs); 1e400 reads as Infinity. Limits are Boost's defaults: nesting depth 32, and the last
// of duplicate keys wins. Strings must be valid UTF-8 (callers repair input with SanitizeUtf8
// first when they want to accept it). Pure, any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brenic::platform {

struct ParsedJson {
  boost::json::value root;
  // The literal text of the number last given to the top-level key asked for (for example "7.0",
  // "1e2", "-0"), or empty when that key held no number.
  std::string literal;
};

// Nullopt for invalid JSON (syntax, depth above 32, invalid UTF-8, trailing characters).
// literal_key, when not empty, names a top-level object key whose number text is kept.
std::optional<ParsedJson> ParseJson(std::string_view text, std::string_view literal_key = {});

}  // namespace brenic::platform
