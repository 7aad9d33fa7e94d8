// FormatNamePattern: a recording's file base from RecorderSettings::NamePattern, a composite
// format whose argument 0 is the local start time: literal text, "{{" and "}}" for braces, and
// {0:...} with the date words yyyy, yy, MM, dd, HH, hh, mm, ss, fff; other non-letters inside the
// braces are copied. An unsupported item ({1}, {0} without format, a stray brace) throws
// std::invalid_argument. Pure, any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace brenic::engine::output {

// local: the start time already broken down (localtime_r); millis 0..999.
std::string FormatNamePattern(std::string_view pattern, const std::tm& local, int millis = 0);
// Now, in local time.
std::string FormatNamePatternNow(std::string_view pattern);

}  // namespace brenic::engine::output
