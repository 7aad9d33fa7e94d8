#include "output/encoder/log_mask.h"

#include <array>
#include <boost/regex.hpp>

namespace brenic::engine::output::ffmpeg {

namespace {

struct Rule {
  boost::regex pattern;
  const char* replacement;
  const char* needle;  // the rule cannot match a text without it; skips most lines cheaply
};

const std::array<Rule, 3>& Rules() {
  static const std::array<Rule, 3> rules{{
      {boost::regex(R"((rtmps?://[^/\s'"]+/[^/\s'"]*/)[^\s'"?]+)", boost::regex::perl | boost::regex::icase), "$1****",
       "://"},
      {boost::regex(R"((passphrase|streamid|key|token|secret)=[^&\s'"]+)", boost::regex::perl | boost::regex::icase),
       "$1=****", "="},
      // Up to the last '@' before the path, query or fragment: ffmpeg splits user information
      // there, so a password may hold '@' itself.
      {boost::regex(R"(([a-z][a-z0-9+.-]*://)[^/\s'"?#]+@)", boost::regex::perl | boost::regex::icase), "$1****@",
       "://"},
  }};
  return rules;
}

}  // namespace

std::string LogMask::Mask(const std::optional<std::string>& text) {
  return text ? Mask(std::string_view(*text)) : std::string();
}

std::string LogMask::Mask(std::string_view text) {
  std::string current(text);
  try {
    for (const Rule& rule : Rules()) {
      if (current.find(rule.needle) == std::string::npos) continue;
      current = boost::regex_replace(current, rule.pattern, rule.replacement, boost::format_perl);
    }
  } catch (const std::exception&) {
    return "****";
  }
  return current;
}

}  // namespace brenic::engine::output::ffmpeg
