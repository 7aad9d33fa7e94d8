/*
 * Rounds, converts and formats doubles. The integer conversions catch NaN and out-of-range values
 * before static_cast, so they saturate instead of overflowing. The format functions turn
 * non-finite values into words and send finite ones to std::to_chars, which gives text that does
 * not depend on the locale. FormatUpTo builds on FormatFixed by stripping trailing zeros.
 */
#include "platform/base/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace brenic::platform {

namespace {

constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;

std::string ToChars(double x, std::chars_format format, int precision, bool with_precision) {
  char buffer[400];
  // The precision overload gives fixed or general output with that many digits. The plain overload
  // gives the shortest text that reads back to the same double.
  auto result = with_precision ? std::to_chars(buffer, buffer + sizeof buffer, x, format, precision)
                               : std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
}

}  // namespace

double RoundHalfEven(double x, int decimals) {
  // Doubles of magnitude 1e16 or more are already whole numbers, so scaling them could only
  // overflow.
  if (!(std::fabs(x) < 1e16)) return x;  // also passes NaN and infinities through
  const double scale = std::pow(10.0, decimals);
  // nearbyint follows the current rounding mode, which by default is to-nearest-even. Example: 2.5
  // with 0 decimals becomes 2.
  return std::nearbyint(x * scale) / scale;
}

int32_t ToInt32(double x) {
  if (std::isnan(x)) return 0;
  // 2^31 cannot be stored in int32_t, so the test uses >=. Values such as 2147483647.9 still
  // truncate to INT32_MAX.
  if (x >= kTwo31) return std::numeric_limits<int32_t>::max();
  // Values above -2^31-1 truncate toward zero to at least -2^31. Example: -2147483648.9 becomes
  // INT32_MIN.
  if (x <= -kTwo31 - 1.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

int64_t ToInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
  // -2^63 itself converts exactly, so only values below it saturate.
  if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// nearbyint keeps NaN a NaN, which the conversions turn into 0.
int32_t RoundHalfEvenToInt32(double x) { return ToInt32(std::nearbyint(x)); }

int64_t RoundHalfEvenToInt64(double x) { return ToInt64(std::nearbyint(x)); }

std::string NonFiniteText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return {};
}

std::string FormatFixed(double x, int decimals) {
  if (!std::isfinite(x)) return NonFiniteText(x);
  return ToChars(x, std::chars_format::fixed, decimals, true);
}

std::string FormatUpTo(double x, int max_decimals) {
  std::string text = FormatFixed(x, max_decimals);  // non-finite words have no dot and pass through
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A small negative value such as -0.0004 with 3 decimals strips to "-0".
  if (text == "-0") return "0";
  return text;
}

std::string FormatShortest(double x) {
  if (!std::isfinite(x)) return NonFiniteText(x);
  // General format with no precision gives the shortest form. Example: 1e21 prints as "1e+21".
  return ToChars(x, std::chars_format::general, 0, false);
}

}  // namespace brenic::platform
