// Number helpers shared by the whole engine: half-to-even rounding, saturating double-to-integer
// conversion and locale-free text forms. Every subsystem that rounds, converts or prints a number goes
// through these, so NaN and out-of-range rules hold in one place. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::platform {

// nearbyint(x * 10^decimals) / 10^decimals, ties to even; applied only when |x| < 1e16 (larger
// magnitudes, NaN and infinities are returned unchanged).
double RoundHalfEven(double x, int decimals);

// Truncate toward zero and saturate: NaN -> 0, >= 2^31 -> INT32_MAX, <= -2^31 - 1 -> INT32_MIN.
int32_t ToInt32(double x);
// Truncate toward zero and saturate: NaN -> 0, >= 2^63 -> INT64_MAX, < -2^63 -> INT64_MIN.
int64_t ToInt64(double x);
// Round half to even, then saturate as above (NaN -> 0).
int32_t RoundHalfEvenToInt32(double x);
int64_t RoundHalfEvenToInt64(double x);

// "NaN", "Infinity" or "-Infinity" for a non-finite x; empty for a finite one.
std::string NonFiniteText(double x);

// Fixed decimals: FormatFixed(x, 1) is the "0.0" form, FormatFixed(x, 2) the "0.00" form.
// The exact binary value is rounded ties-to-even (0.125 -> "0.12"). Non-finite -> words.
std::string FormatFixed(double x, int decimals);
// At most max_decimals decimals, trailing zeros and a bare dot dropped: the "0.###" form.
// A value that rounds to zero prints "0" (never "-0").
std::string FormatUpTo(double x, int max_decimals);
// Shortest text that reads back to the same double (for JSON). Non-finite -> words.
std::string FormatShortest(double x);

}  // namespace brenic::platform
