// The quiet NaN the core tests feed in where a number is expected (it converts to a float NaN).
#pragma once

#include <limits>

namespace brenic::engine::testing_numbers {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace brenic::engine::testing_numbers
