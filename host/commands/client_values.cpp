/*
 * Implements the client-value checks as byte scans plus the platform UTF-8 decoder; only
 * IsExistingFile touches the file system.
 */
#include "host/commands/client_values.h"

#include <sys/stat.h>

#include "platform/base/utf8.h"

namespace brenic::engine::host {
namespace {

bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool IsClientPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxClientPathBytes || path.front() != '/') return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  // Components are split at each '/' after the leading one. Only a component that is exactly "."
  // or ".." is refused: "/a/../b" fails, while "/a/.b" and the empty parts of "//" or a trailing
  // "/" pass. The loop runs while start <= size so the last component is examined too.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string TrimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  // Leading: decode forward while the code points are white space.
  while (begin < text.size()) {
    // A scratch position is used, so a non-space or undecodable sequence leaves begin at its first
    // byte.
    size_t pos = begin;
    char32_t cp = 0;
    if (!platform::NextCodePoint(text, pos, cp) || !IsUnicodeSpace(cp)) break;
    begin = pos;
  }
  // Trailing: find the last non-space code point by walking forward from begin.
  size_t last_end = begin;
  // last_end ends just past the last code point that is either not white space or undecodable, so
  // undecodable bytes survive. For "  a" followed by U+00A0, begin is 2 and last_end is 3, which
  // gives "a".
  for (size_t pos = begin; pos < text.size();) {
    char32_t cp = 0;
    const bool valid = platform::NextCodePoint(text, pos, cp);
    if (!valid || !IsUnicodeSpace(cp)) last_end = pos;
  }
  end = last_end;
  return std::string(text.substr(begin, end - begin));
}

bool HasForbiddenNameChar(std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes below 0x20 are refused here; bytes 0x80 and up pass, so multi-byte UTF-8
    // characters are allowed in names.
    if (byte < 0x20) return true;
    switch (c) {
      case '"': case '<': case '>': case '|': case ':': case '*': case '?': case '\\': case '/':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace brenic::engine::host
