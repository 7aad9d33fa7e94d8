// Strict argument readers for command data: a property counts only when the data is an object and
// the property has the asked JSON type; anything else (absent, null, another type) is none.
// Lookups are exact and case-sensitive. `args` null means the request had no data. Pure.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brenic::platform {

std::optional<std::string> Str(const boost::json::value* args, std::string_view name);
// Any JSON number (integer, unsigned or double) as a double; may be +-Infinity (1e400).
std::optional<double> Num(const boost::json::value* args, std::string_view name);
std::optional<bool> Bool(const boost::json::value* args, std::string_view name);

}  // namespace brenic::platform
