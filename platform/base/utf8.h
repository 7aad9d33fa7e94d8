// UTF-8 checks and repair. Linux strings are bytes, but every WebSocket text frame and console
// line the engine writes must be valid UTF-8: invalid input (stray continuation bytes, truncated
// or overlong sequences, encoded surrogates, values above U+10FFFF) becomes U+FFFD, one per
// maximal invalid subpart. Pure functions, any thread. NUL is an ordinary character here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenic::platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at text[pos] and advances pos past it. Returns false for an invalid
// sequence: cp is then U+FFFD and pos has skipped the maximal invalid subpart (at least 1 byte).
// Precondition: pos < text.size().
bool NextCodePoint(std::string_view text, std::size_t& pos, char32_t& cp);

// Appends cp (a valid scalar value) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

bool IsValidUtf8(std::string_view text);
// text with every invalid sequence replaced by U+FFFD; a copy of text when it is valid.
std::string SanitizeUtf8(std::string_view text);
// Number of code points, each invalid subpart counting as one.
std::size_t CountCodePoints(std::string_view text);

}  // namespace brenic::platform
