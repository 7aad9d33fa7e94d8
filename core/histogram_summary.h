// HistogramSummary: count, mean, p50/p95/p99 and max of a Histogram, in ms rounded to 3 decimals.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::engine {

struct HistogramSummary {
  int64_t Count = 0;
  double Mean = 0;
  double P50 = 0;
  double P95 = 0;
  double P99 = 0;
  double Max = 0;

  bool operator==(const HistogramSummary&) const = default;
  // "n=3 mean=0.02 p50=0.02 p95=0.03 p99=0.03 max=0.03 ms" (values in the "0.00" form).
  std::string ToString() const;
};

}  // namespace brenic::engine
