// Texts a document may lack: written as the text, or as null when there is none. Pure; any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace brenic::engine::host {

inline boost::json::value OptionalText(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace brenic::engine::host
