/*
 * Table test of AudioRing. Each case runs a script of writes, reads and skips on a fresh ring,
 * then checks the last read's destination, its return value and every counter. Written frames are
 * numbered, so the read contents show which frames survived and in what order.
 */
#include "audio/audio_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenic::engine::audio {
namespace {

// Frames numbered from first: left = number, right = -number.
std::vector<float> Frames(int first, int count) {
  std::vector<float> v;
  for (int i = 0; i < count; ++i) {
    v.push_back(static_cast<float>(first + i));
    v.push_back(static_cast<float>(-(first + i)));
  }
  return v;
}

struct Step {
  enum Kind { Write, Read, Skip } kind;
  // In a Write step, count is frames. A negative stamp marks a write with one stray float, and
  // that write is stamped 0.
  int first_or_frames;  // Write: first frame number; Read/Skip: frames (Read: floats = 2x, +extra)
  int count;            // Write: frames; Read: extra floats beyond 2 x frames
  int64_t stamp = 0;
};

struct RingCase {
  const char* name;
  int capacity;
  std::vector<Step> steps;
  // The destination is prefilled with 99, so a 99 marks a float the read did not write.
  std::vector<float> last_read;  // contents of the last Read destination (sentinel 99 = untouched)
  int32_t last_read_result;
  AudioRingStats expected;
};

// Lets gtest print a case by its name.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class AudioRingTable : public ::testing::TestWithParam<RingCase> {};

TEST_P(AudioRingTable, ContentsAndCounters) {
  const RingCase& c = GetParam();
  AudioRing ring(c.capacity);
  std::vector<float> dest;
  int32_t result = -1;
  for (const Step& s : c.steps) {
    switch (s.kind) {
      case Step::Write: {
        auto data = Frames(s.first_or_frames, s.count);
        // The extra float makes an odd float count; only whole frames are expected to land.
        if (s.stamp < 0) data.push_back(1234.0f);  // odd float count: the last float is ignored
        ring.Write(data, s.stamp < 0 ? 0 : s.stamp);
        break;
      }
      case Step::Read:
        // Two floats per frame plus count extra floats, all set to the sentinel.
        dest.assign(static_cast<size_t>(s.first_or_frames) * 2 + s.count, 99.0f);
        result = ring.Read(dest);
        break;
      case Step::Skip: ring.Skip(s.first_or_frames); break;
    }
  }
  EXPECT_EQ(result, c.last_read_result);
  EXPECT_EQ(dest, c.last_read);
  const AudioRingStats got = ring.Snapshot();
  EXPECT_EQ(got.Count, c.expected.Count);
  EXPECT_EQ(ring.Count(), c.expected.Count);
  EXPECT_EQ(got.Overflows, c.expected.Overflows);
  EXPECT_EQ(got.Underflows, c.expected.Underflows);
  EXPECT_EQ(got.FramesWritten, c.expected.FramesWritten);
  EXPECT_EQ(got.FramesRead, c.expected.FramesRead);
  EXPECT_EQ(got.LastTimestamp, c.expected.LastTimestamp);
}

using S = Step;
// Worked cases: with capacity 4, frames 1..3 then 4..6 drop frames 1 and 2 as two overflows, and
// the read gets 3..6 with last stamp 6. A 5-frame read from 2 held frames returns 2, counts the 3
// missing frames as underflows and leaves the rest at 99. Skipping 10 of 3 held frames empties the
// ring without adding to frames read, and the next 1-frame read counts one underflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioRingTable,
    ::testing::Values(
        RingCase{"FullRingKeepsNewest", 4, {{S::Write, 1, 3, 5}, {S::Write, 4, 3, 6}, {S::Read, 4, 0}},
                 {3, -3, 4, -4, 5, -5, 6, -6}, 4, {0, 2, 0, 6, 4, 6}},
        RingCase{"WriteLargerThanRingKeepsItsTail", 4, {{S::Write, 1, 10, 9}, {S::Read, 4, 0}},
                 {7, -7, 8, -8, 9, -9, 10, -10}, 4, {0, 6, 0, 4, 4, 9}},
        RingCase{"ShortReadLeavesRestUntouched", 8, {{S::Write, 1, 2}, {S::Read, 5, 0}},
                 {1, -1, 2, -2, 99, 99, 99, 99, 99, 99}, 2, {0, 0, 3, 2, 2, 0}},
        RingCase{"WrapReadsBackInOrder", 4,
                 {{S::Write, 1, 3}, {S::Read, 2, 0}, {S::Write, 4, 3}, {S::Read, 4, 0}},
                 {3, -3, 4, -4, 5, -5, 6, -6}, 4, {0, 0, 0, 6, 6, 0}},
        RingCase{"ReadThatWraps", 8,
                 {{S::Write, 1, 6}, {S::Read, 6, 0}, {S::Write, 7, 5}, {S::Read, 3, 0}},
                 {7, -7, 8, -8, 9, -9}, 3, {2, 0, 0, 11, 9, 0}},
        RingCase{"SkipMoreThanHeldChangesNoCounter", 4, {{S::Write, 1, 3}, {S::Skip, 10, 0}, {S::Read, 1, 0}},
                 {99, 99}, 0, {0, 0, 1, 3, 0, 0}},
        RingCase{"SkipDropsOldest", 8, {{S::Write, 1, 5}, {S::Skip, 2, 0}, {S::Read, 2, 0}},
                 {3, -3, 4, -4}, 2, {1, 0, 0, 5, 2, 0}},
        RingCase{"ZeroStampKeepsLastTimestamp", 4, {{S::Write, 1, 1, 42}, {S::Write, 2, 1, 0}, {S::Read, 2, 0}},
                 {1, -1, 2, -2}, 2, {0, 0, 0, 2, 2, 42}},
        RingCase{"OddFloatCountIgnoresLastFloat", 4, {{S::Write, 1, 2, -1}, {S::Read, 4, 0}},
                 {1, -1, 2, -2, 99, 99, 99, 99}, 2, {0, 0, 2, 2, 2, 0}},
        RingCase{"OddDestinationAsksWholeFrames", 4, {{S::Write, 1, 3}, {S::Read, 1, 1}},
                 {1, -1, 99}, 1, {2, 0, 0, 3, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioRing, EmptySpansChangeNothing) {
  AudioRing ring(4);
  ring.Write(std::span<const float>(), 5);  // null data: must never reach memcpy
  EXPECT_EQ(ring.Read(std::span<float>()), 0);
  const AudioRingStats s = ring.Snapshot();
  EXPECT_EQ(s.Count, 0);
  EXPECT_EQ(s.FramesWritten, 0);
  EXPECT_EQ(s.Underflows, 0);
  EXPECT_EQ(s.LastTimestamp, 0);
}

TEST(AudioRing, RejectsNonPositiveCapacity) {
  // A capacity of zero or below is rejected at construction.
  EXPECT_THROW(AudioRing(0), std::invalid_argument);
  EXPECT_THROW(AudioRing(-4), std::invalid_argument);
}

}  // namespace
}  // namespace brenic::engine::audio
