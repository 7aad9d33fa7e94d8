// The status name a failed page load shows in "the page did not load (NAME)", from Chromium's
// net error text ("net::ERR_NAME_NOT_RESOLVED" -> "HostNameNotResolved"); "Unknown" for anything
// without a name of its own, HTTP error statuses included. Pure.
#pragma once

#include <string>
#include <string_view>

namespace brenic::engine::capture::web {

std::string NetErrorName(std::string_view error_text);

}  // namespace brenic::engine::capture::web
