// Small helpers the encoder settings share: NaN-aware equality of doubles (records compare NaN
// equal to NaN) and the locale-free integer text used on ffmpeg command lines. Pure, any thread.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace brenic::engine::output {

inline bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename Int>
std::string IntText(Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  return std::string(buf, end);
}

}  // namespace brenic::engine::output
