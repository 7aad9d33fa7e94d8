#include "output/encoder/name_pattern.h"

#include <stdexcept>
#include <time.h>

namespace brenic::engine::output {

namespace {

void AppendPadded(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

// Each run of one letter is one date word; runs the engine does not support throw.
void AppendDate(std::string& out, std::string_view format, const std::tm& t, int millis) {
  const int year = t.tm_year + 1900;
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out += c;
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    const std::string_view word = format.substr(i, run);
    if (word == "yyyy") AppendPadded(out, year, 4);
    else if (word == "yy") AppendPadded(out, year % 100, 2);
    else if (word == "MM") AppendPadded(out, t.tm_mon + 1, 2);
    else if (word == "dd") AppendPadded(out, t.tm_mday, 2);
    else if (word == "HH") AppendPadded(out, t.tm_hour, 2);
    else if (word == "hh") AppendPadded(out, hour12, 2);
    else if (word == "mm") AppendPadded(out, t.tm_min, 2);
    else if (word == "ss") AppendPadded(out, t.tm_sec, 2);
    else if (word == "fff") AppendPadded(out, millis, 3);
    else throw std::invalid_argument("unsupported date format in name pattern: " + std::string(format));
    i += run;
  }
}

}  // namespace

std::string FormatNamePattern(std::string_view pattern, const std::tm& local, int millis) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '{' && pattern.substr(i, 2) == "{{") {
      out += '{';
      i += 2;
    } else if (c == '}' && pattern.substr(i, 2) == "}}") {
      out += '}';
      i += 2;
    } else if (c == '{') {
      const size_t close = pattern.find('}', i);
      if (close == std::string_view::npos || pattern.substr(i, 3) != "{0:") {
        throw std::invalid_argument("unsupported item in name pattern: " + std::string(pattern));
      }
      AppendDate(out, pattern.substr(i + 3, close - i - 3), local, millis);
      i = close + 1;
    } else if (c == '}') {
      throw std::invalid_argument("stray '}' in name pattern: " + std::string(pattern));
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string FormatNamePatternNow(std::string_view pattern) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  return FormatNamePattern(pattern, local, static_cast<int>(now.tv_nsec / 1'000'000));
}

}  // namespace brenic::engine::output
