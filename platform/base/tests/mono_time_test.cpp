/*
 * Checks PollTimeoutMs against a table, including negative input, the rounding-up boundaries and
 * saturation at INT_MAX.
 */
#include "platform/base/mono_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace brenic::platform {
namespace {

TEST(PollTimeoutMsTest, RoundsUpToWholeMillisecondsAndSaturates) {
  struct Case {
    int64_t ns;
    int ms;
  };
  // 2,500,000,000 ns is exactly 2500 ms with no remainder. INT64_MAX ns is far beyond INT_MAX ms.
  const Case cases[] = {
      {INT64_MIN, 0},       {-1, 0},        {0, 0},         {1, 1},
      {999'999, 1},         {1'000'000, 1}, {1'000'001, 2}, {2'500'000'000, 2500},
      {INT64_MAX, INT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(PollTimeoutMs(c.ns), c.ms) << c.ns;
}

}  // namespace
}  // namespace brenic::platform
