#include "output/encoder/origin_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenic::engine::output::ffmpeg {
namespace {

// Sound still queued from before a long gap keeps the time zero it had; sound after the frame
// that ended the gap takes the moved one.
TEST(OriginHistoryTest, EachBlockTakesTheTimeZeroOfItsOwnMoment) {
  OriginHistory h;
  EXPECT_EQ(h.For(5), -1);
  h.Set(1000, 1000);
  h.Set(1000, 1033);  // unchanged: no move
  h.Set(2000, 5000);  // a gap ended by the frame due at 5000
  h.Set(2500, 9000);
  struct Ask {
    int64_t deadline, origin;
  };
  // Deadlines in order, as the audio feed asks; the first time zero also covers sound before it.
  const std::vector<Ask> asks = {{500, 1000},  {4990, 1000}, {5000, 1000}, {5010, 2000},
                                 {8000, 2000}, {9010, 2500}, {20000, 2500}};
  for (const Ask& a : asks) EXPECT_EQ(h.For(a.deadline), a.origin) << a.deadline;
}

TEST(OriginHistoryTest, AFeedFarBehindKeepsOnlyTheNewestMoves) {
  OriginHistory h;
  h.Set(0, 0);
  const int64_t moves = OriginHistory::kKept + 10;
  for (int64_t i = 1; i <= moves; ++i) h.Set(i * 100, i * 1000);
  // The oldest moves are forgotten: sound from then takes the oldest one kept.
  EXPECT_EQ(h.For(1), (moves - static_cast<int64_t>(OriginHistory::kKept)) * 100);
  EXPECT_EQ(h.For(moves * 1000 + 1), moves * 100);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
