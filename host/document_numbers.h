// The rounding rules of the engine's documents, in one place. Pure; any thread.
#pragma once

#include <cmath>

#include "platform/base/numbers.h"

namespace brenic::engine::host {

// To n decimals, ties to even (unchanged at 1e16 and above, and when not finite). A small negative
// value that rounds to zero is written 0, not -0 (adding +0 turns -0 into +0).
inline double Round(double x, int decimals) { return platform::RoundHalfEven(x, decimals) + 0.0; }
// To a whole number, ties to even, with no magnitude test; stays a JSON number (a double).
inline double RoundWhole(double x) { return std::nearbyint(x) + 0.0; }
// A float setting as a percentage: the product taken in single precision, then to 1 decimal.
inline double Percent1(float fraction) { return Round(static_cast<double>(fraction * 100.0f), 1); }
// A float setting as a whole percentage (single-precision product).
inline double PercentWhole(float fraction) { return RoundWhole(static_cast<double>(fraction * 100.0f)); }

}  // namespace brenic::engine::host
