// NaN-aware equality of doubles for the encoder records (they compare NaN equal to NaN).
// Pure, any thread.
#pragma once

#include <cmath>

namespace brenic::engine::output {

inline bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace brenic::engine::output
