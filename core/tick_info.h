// TickInfo: what the frame clock tells the tick handler about one tick.
#pragma once

#include <cstdint>

namespace brenic::engine {

struct TickInfo {
  int64_t Index = 0;  // tick n from the clock's start; skipped ticks leave gaps
  int64_t Due = 0;    // counter ticks: when the tick was due
  int64_t Woke = 0;   // counter ticks: when the clock thread woke for it
  int64_t Pts = 0;    // 100-ns units: n * 10^7 * Den / Num, independent of when it woke
};

}  // namespace brenic::engine
