#include "output/encoder/frame_pacer.h"

#include <gtest/gtest.h>

namespace brenic::engine::output::ffmpeg {
namespace {

constexpr int64_t kFrame30 = 1'000'000'000 / 30;  // 33.33 ms, truncated

struct Expect {
  int64_t writes, duplicates, unfilled;
};

// Feeds due times (ns after a start of 5 s) and checks each step.
void Check(int32_t num, int32_t den, const std::vector<std::pair<int64_t, Expect>>& steps) {
  FramePacer pacer(num, den);
  const int64_t start = 5'000'000'000;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const FramePacer::Step s = pacer.Next(start + steps[i].first);
    EXPECT_EQ(s.Writes, steps[i].second.writes);
    EXPECT_EQ(s.Duplicates, steps[i].second.duplicates);
    EXPECT_EQ(s.Unfilled, steps[i].second.unfilled);
    EXPECT_EQ(s.First, i == 0);
  }
}

TEST(FramePacerTest, GapsAreFilledUpToTheCapAndRepeatsAreSkipped) {
  // Exact half a frame after position 1 (50 ms at 30/1 = position 1.5) ties to even: 2.
  Check(30, 1, {{0, {1, 0, 0}}, {33'333'333, {1, 0, 0}}, {50'000'000, {1, 0, 0}}, {60'000'000, {0, 0, 0}}});
  // Position 2.5 (83.33 ms) rounds to 2, already written: skipped.
  Check(30, 1, {{0, {1, 0, 0}}, {66'666'667, {2, 1, 0}}, {83'333'333, {0, 0, 0}}});
  // A 0.5 s stall: 15 writes up to position 15 (14 repeats of the frame before the gap).
  Check(30, 1, {{0, {1, 0, 0}}, {500'000'000, {15, 14, 0}}});
  // A 5 s stall: 61 writes (60 repeats), the other 89 positions are not filled.
  Check(30, 1, {{0, {1, 0, 0}}, {5'000'000'000, {61, 60, 89}}});
  // 30000/1001: the cap is 59.
  Check(30000, 1001, {{0, {1, 0, 0}}, {10'000'000'000, {60, 59, 240}}});
}

TEST(FramePacerTest, OriginMovesPastTheUnfilledTimeSoLaterFramesStayOnTheirDueTimes) {
  FramePacer pacer(30, 1);
  const int64_t start = 1'000'000'000;
  pacer.Next(start);
  EXPECT_EQ(pacer.Origin(), start);
  const FramePacer::Step stall = pacer.Next(start + 150 * kFrame30 + 5);  // position 150
  EXPECT_EQ(stall.Unfilled, 89);
  // The timeline continues at position 61 with the origin moved 89 frames (2.9667 s) forward.
  EXPECT_EQ(pacer.Last(), 61);
  EXPECT_NEAR(static_cast<double>(pacer.Origin() - start), 89e9 / 30, 1);
  // The next tick is one frame later: exactly one write, no repeats.
  const FramePacer::Step next = pacer.Next(start + 151 * 1'000'000'000LL / 30);
  EXPECT_EQ(next.Writes, 1);
  EXPECT_EQ(next.Duplicates, 0);
  EXPECT_EQ(pacer.Last(), 62);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
