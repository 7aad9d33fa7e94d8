#include "output/encoder/log_mask.h"

#include <boost/regex.hpp>

namespace brenic::engine::output::ffmpeg {

namespace {

struct Rule {
  boost::regex pattern;
  const char* replacement;
  const char* needle;  // the rule cannot match a text without it; skips most lines cheaply
};

const Rule* Rules() {
  static const Rule rules[] = {
      {boost::regex(R"((rtmps?://[^/\s'"]+/[^/\s'"]*/)[^\s'"?]+)", boost::regex::perl | boost::regex::icase), "$1****", "://"},
      {boost::regex(R"((passphrase|streamid|key|token|secret)=[^&\s'"]+)", boost::regex::perl | boost::regex::icase),
       "$1=****", "="},
      {boost::regex(R"(([a-z][a-z0-9+.-]*://)[^/\s'"@]+@)", boost::regex::perl | boost::regex::icase), "$1****@", "://"},
  };
  return rules;
}

}  // namespace

std::string LogMask::Mask(const std::optional<std::string>& text) {
  return text ? Mask(std::string_view(*text)) : std::string();
}

std::string LogMask::Mask(std::string_view text) {
  const Rule* rules = Rules();
  std::string current(text);
  try {
    for (int i = 0; i < 3; ++i) {
      if (current.find(rules[i].needle) == std::string::npos) continue;
      current = boost::regex_replace(current, rules[i].pattern, rules[i].replacement, boost::format_perl);
    }
  } catch (const std::exception&) {
    return "****";
  }
  return current;
}

}  // namespace brenic::engine::output::ffmpeg
