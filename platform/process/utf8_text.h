// SanitizeUtf8: child-process text as valid UTF-8. Every invalid or truncated sequence becomes
// U+FFFD, so a child's stray bytes never reach a log, a status text or a JSON document as broken
// UTF-8. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace brenic::platform {

std::string SanitizeUtf8(std::string_view text);

}  // namespace brenic::platform
