/*
 * Checks RecordingRoom's estimate of the disk room a recording needs. The estimate is a fixed
 * index size plus per-frame and per-second shares, and the total adds the feed rate, queued bytes
 * and probed-but-unwritten bytes. Invalid inputs count as nothing and huge ones saturate.
 */
#include "output/destinations/recording_room.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenic::engine::output::ffmpeg {
namespace {

TEST(RecordingRoomTest, IndexAndWhatIsOnTheWay) {
  constexpr int64_t kBase = RecordingRoom::kIndexFixedBytes + RecordingRoom::kInFlightBytes;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    RecordingRoom room;
    int64_t index, total;
  };
  // With a frame count of -1 the expected index assumes 120 fps: 10 s make 1200 frames, and 1200 x
  // 16 = 19200. The feed case adds three seconds of its rate, 300000, plus the 50000 queued. With
  // segments only one segment's span counts. Probed bytes count minus those written, 400000 - 36 =
  // 399964, but are capped: 2000000 read with 100000 written leaves 400000, and 600000 written
  // leaves none.
  const Case cases[] = {
      {"nothing yet", {}, RecordingRoom::kIndexFixedBytes, kBase},
      // 1800 x 16 + 60 x 46.875 x 24
      {"a minute at 30 fps", {60, 1800, 0, 0, 0}, 16384 + 28800 + 67500, kBase + 28800 + 67500},
      {"frames untold count at 120 fps", {10, -1, 0, 0, 0}, 16384 + 19200 + 11250, kBase + 19200 + 11250},
      {"fed at 100 kB/s with 50 kB queued", {0, 0, 0, 100000, 50000}, 16384, kBase + 300000 + 50000},
      // 600 s in 1-minute segments: one segment's share
      {"segments", {600, 18000, 1, 0, 0}, 16384 + 28800 + 67500, kBase + 28800 + 67500},
      {"a segment not yet full", {30, 900, 1, 0, 0}, 16384 + 14400 + 33750, kBase + 14400 + 33750},
      {"nonsense counts as nothing", {kNaN, -5, 0, -kNaN, -7}, 16384 + 0, kBase},
      {"negative seconds", {-3, 0, 0, kNaN, 0}, 16384, kBase},
      // What the remuxer read to probe its input and has not written yet.
      {"probing, only the header written", {0, 0, 0, 0, 0, 400000, 36}, 16384, kBase + 399964},
      {"the probed bytes half written", {0, 0, 0, 0, 0, 2000000, 100000}, 16384, kBase + 400000},
      {"the probed bytes all written", {0, 0, 0, 0, 0, 2000000, 600000}, 16384, kBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.room.IndexBytes(), c.index);
    EXPECT_EQ(c.room.Bytes(), c.total);
  }
  // Absurd inputs saturate instead of overflowing.
  RecordingRoom huge{1e300, std::numeric_limits<int64_t>::max(), 0,
                     1e300, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
                     0};
  EXPECT_GT(huge.Bytes(), int64_t{1} << 50);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
