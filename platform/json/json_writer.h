// The engine's one JSON writer: compact (no white space), object keys in insertion order, numbers
// in their shortest round-trip form ("1" for 1.0, "1e+21" for 1e21), non-finite numbers written as
// the strings "NaN", "Infinity" and "-Infinity", and invalid UTF-8 replaced by U+FFFD so every
// text it writes is valid UTF-8. Control messages and console lines both use it. Values are
// Boost.JSON values (parsing is json_parser.h). Pure functions, any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace brenic::platform {

enum class JsonEscaping {
  // Only what JSON requires: '"', '\\' and U+0000..U+001F. Everything else is written as is.
  Relaxed,
  // Also '"' & ' + < > ` and every non-ASCII character (and U+007F) as \uXXXX (UTF-16 pairs above
  // U+FFFF), so the text is plain ASCII and safe to embed in HTML.
  HtmlSafe,
};

void AppendJson(std::string& out, const boost::json::value& value,
                JsonEscaping escaping = JsonEscaping::Relaxed);
void AppendObject(std::string& out, const boost::json::object& object,
                  JsonEscaping escaping = JsonEscaping::Relaxed);
std::string ToJson(const boost::json::value& value, JsonEscaping escaping = JsonEscaping::Relaxed);
std::string ToJson(const boost::json::object& value, JsonEscaping escaping = JsonEscaping::Relaxed);

// A quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text,
                      JsonEscaping escaping = JsonEscaping::Relaxed);

// A finite number as JSON number text: fixed notation for 0 and 1e-5 <= |x| < 1e15, else
// scientific ("1e+21", "1e-07"); "-0" for negative zero. Non-finite: "NaN", "Infinity",
// "-Infinity" (unquoted; the writer quotes them). Also used for numbers on command lines.
std::string FormatNumber(double x);
// The number as it appears in a document: the quoted word for a non-finite value.
void AppendJsonNumber(std::string& out, double x);

// A float widened through its own shortest text, so 0.1f is stored (and written) as 0.1 rather
// than 0.10000000149011612. Boost.JSON values have no float kind.
double FloatToDouble(float x);

}  // namespace brenic::platform
