// Percentile: the nearest-rank figure the timing programs and benchmarks report, the sample at
// index p x (n - 1) of a list sorted in ascending order; 0 for an empty list. Pure.
#pragma once

#include <cstddef>
#include <vector>

namespace brenic::bench {

template <typename T>
double Percentile(const std::vector<T>& sorted, double p) {
  if (sorted.empty()) return 0;
  return static_cast<double>(sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))]);
}

}  // namespace brenic::bench
