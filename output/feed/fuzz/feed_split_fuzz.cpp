// Fuzzes the FLV and Annex B splitters with hostile streams cut at random points (see
// split_check.h); any difference between whole and chunked feeding aborts.
#include <cstdio>
#include <cstdlib>

#include "output/feed/fuzz/split_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = brenic::engine::output::fuzzing::CheckSplitting(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "splitter fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
