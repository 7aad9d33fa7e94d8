// Checks for values clients send in commands: paths and names. One rule for every client path:
// absolute ("/..."), no "." or ".." component, no byte 0x00-0x1F or 0x7F, at most 4095 bytes.
// Names count code points, trim Unicode white space and refuse the characters a file name cannot
// carry safely. Each command answers a failure with its own code and message. Pure functions
// (IsExistingFile reads the file system); any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenic::engine::host {

inline constexpr size_t kMaxClientPathBytes = 4095;

bool IsClientPath(std::string_view path);
// stat succeeds and the path is a regular file (a FIFO or device would make a reader block).
bool IsExistingFile(const std::string& path);
// text without leading and trailing Unicode White_Space (invalid UTF-8 is kept as it is).
std::string TrimUnicodeSpace(std::string_view text);
// A byte 0x00-0x1F or one of " < > | : * ? \ / .
bool HasForbiddenNameChar(std::string_view name);

}  // namespace brenic::engine::host
