// ASCII-only text helpers for protocol words, keywords and names: never locale-dependent, so a
// header, a preset name or a tool's output reads the same whatever the process locale is.
#pragma once

#include <string_view>

namespace brenic::platform {

// Space, tab, LF, VT, FF, CR: the C locale's white space.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text without leading and trailing ASCII white space (a view into the same characters).
constexpr std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first line of a text (up to its first CR or LF), trimmed as above: the one-line form of an
// error text or a tool's output.
constexpr std::string_view FirstLine(std::string_view s) { return TrimAscii(s.substr(0, s.find_first_of("\r\n"))); }

// Equal when only the case of ASCII letters differs.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace brenic::platform
