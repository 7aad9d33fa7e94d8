// AllocationTracer: what the allocation-trace option switches on. It would list the top
// allocation sites by size, one line each ("<MB, 0.0> MB  <site>  [os thread <id> <name>]"), but
// that needs per-site allocation samples, which neither the C++ runtime nor our counting
// operator new provide (it counts bytes per thread, not per site). So it records nothing and its
// lists are empty; the program entry still creates, stops and prints it.
// Owned by the program entry; any thread.
#pragma once

#include <string>
#include <vector>

namespace brenic::engine {

class AllocationTracer {
 public:
  // Stops tracing; may be repeated.
  void Stop() {}
  // Megabytes of allocations sampled while tracing.
  double SampledMegabytes() const { return 0.0; }
  // At most count lines of the largest allocation sites, largest first.
  std::vector<std::string> Top(int /*count*/) const { return {}; }
};

}  // namespace brenic::engine
