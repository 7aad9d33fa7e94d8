#include "output/encoder/audio_aligner.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "output/encoder/audio_block_queue.h"

namespace brenic::engine::output::ffmpeg {
namespace {

constexpr int64_t kOrigin = 7'000'000'000;
constexpr int64_t kMs = 1'000'000;

struct Block {
  int64_t end_ms;  // block end relative to the origin, in ms (blocks are 480 frames, 10 ms)
  int64_t silence, skip;
  bool discard;
  int64_t written;
};

void Check(const std::vector<Block>& blocks) {
  AudioAligner aligner(48000);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const Block& b = blocks[i];
    const AudioAligner::Plan p = aligner.Place(480, kOrigin + b.end_ms * kMs, kOrigin);
    EXPECT_EQ(p.Silence, b.silence);
    EXPECT_EQ(p.Skip, b.skip);
    EXPECT_EQ(p.Discard, b.discard);
    EXPECT_EQ(aligner.Written(), b.written);
  }
}

TEST(AudioAlignerTest, FirstBlocksAreCutOrPaddedToTheFirstFrame) {
  // Ends before the origin: discarded, the next block is first again and straddles: 240 cut.
  Check({{-1, 0, 0, true, -1}, {5, 0, 240, false, 240}, {15, 0, 0, false, 720}});
  // Ends exactly at the origin: discarded.
  Check({{0, 0, 0, true, -1}, {10, 0, 0, false, 480}});
  // Starts 10 ms after the origin: 480 silent frames first.
  Check({{20, 480, 0, false, 960}});
}

TEST(AudioAlignerTest, DriftBeyondHalfAMillisecondIsPaddedOrTrimmed) {
  struct Case {
    int64_t drift;  // sample frames the second block comes late (+) or early (-)
    int64_t silence, skip, written;
  };
  const Case cases[] = {{30, 30, 0, 990}, {-30, 0, 30, 930}, {24, 0, 0, 960}, {-24, 0, 0, 960},
                        {-600, 0, 480, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drift);
    AudioAligner aligner(48000);
    aligner.Place(480, kOrigin + 10 * kMs, kOrigin);
    // Just past drift sample frames, so rounding lands on drift exactly.
    const int64_t shift = c.drift * 1'000'000'000 / 48000 + (c.drift > 0 ? 1 : c.drift < 0 ? -1 : 0);
    const AudioAligner::Plan p = aligner.Place(480, kOrigin + 20 * kMs + shift, kOrigin);
    EXPECT_EQ(p.Silence, c.silence);
    EXPECT_EQ(p.Skip, c.skip);
    EXPECT_EQ(aligner.Written(), c.written);
  }
}

TEST(AudioAlignerTest, ExtremeDeadlinesStayDefined) {
  for (int64_t deadline : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    for (int64_t origin : {int64_t{0}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
      AudioAligner aligner(48000);
      aligner.Place(480, origin, origin);
      const AudioAligner::Plan p = aligner.Place(480, deadline, origin);
      EXPECT_GE(p.Silence, 0);
      EXPECT_GE(p.Skip, 0);
      EXPECT_LE(p.Skip, 480);
    }
  }
}

TEST(AudioBlockQueueTest, DropsTheOldestWhenFullAndKeepsOrder) {
  AudioBlockQueue q(600, 4);
  for (int i = 0; i < 601; ++i) {
    const float v = static_cast<float>(i);
    const float block[4] = {v, v, v, v};
    q.Push(block, i);
  }
  EXPECT_EQ(q.Size(), 600u);
  EXPECT_EQ(q.Dropped(), 1);
  float out[4];
  size_t n = 0;
  int64_t deadline = 0;
  ASSERT_TRUE(q.Pop(out, &n, &deadline));
  EXPECT_EQ(deadline, 1);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(n, 4u);
  // A longer block keeps its first slot's worth.
  const float big[6] = {9, 9, 9, 9, 9, 9};
  q.Clear();
  q.Push(big, 5);
  ASSERT_TRUE(q.Pop(out, &n, &deadline));
  EXPECT_EQ(n, 4u);
  EXPECT_FALSE(q.Pop(out, &n, &deadline));
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
