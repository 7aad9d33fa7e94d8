// The capability document sent to every client on connection: constant but for the GPU device's
// display name. Pure; any thread.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

namespace brenic::engine::host {

// {"transitions","tbar","maxInputs","pixelFormats","profiles","audio","adapter","previewFeed","vcam"}.
boost::json::object CapsJson(std::string_view adapter);

}  // namespace brenic::engine::host
