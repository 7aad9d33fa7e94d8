// ParseAbsoluteUrl: the scheme and authority of an absolute address of the form
// scheme "://" authority [path, query, fragment] (RFC 3986): the scheme starts with a letter and
// holds letters, digits, "+", "-" and "."; the authority (up to the first "/", "?" or "#") is not
// empty. The scheme is returned in lower case (schemes are case-insensitive). Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/ascii.h"

namespace brenic::platform {

struct UrlParts {
  std::string Scheme;           // lower case
  std::string_view Authority;   // a view into the parsed text
  size_t SchemeLength = 0;      // characters of the scheme in the text
};

inline std::optional<UrlParts> ParseAbsoluteUrl(std::string_view text) {
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
    parts.Scheme.push_back(AsciiLower(c));
  }
  const std::string_view rest = text.substr(colon + 3);
  parts.Authority = rest.substr(0, rest.find_first_of("/?#"));
  if (parts.Authority.empty()) return std::nullopt;
  parts.SchemeLength = colon;
  return parts;
}

}  // namespace brenic::platform
