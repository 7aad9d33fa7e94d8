/*
 * Tests DriftResampler, which pulls interleaved stereo frames from an AudioRing into fixed output
 * blocks and steers its ratio to hold about 40 ms buffered. A suite run at 48 kHz and 44.1 kHz
 * walks its states: waiting for the target, starting, cutting a backlog, underrun and reset.
 * Another feeds sources whose clocks run fast or slow by known amounts and checks that the ratio
 * settles on each offset. A last test resamples a 44.1 kHz sine to 48 kHz and checks the output
 * against a fitted sine. Each test writes source audio into the ring, then calls Process once per
 * block.
 */
#include "audio/drift_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/tests/signal_test_util.h"

namespace brenic::engine::audio {
namespace {

using testing::kBlock;
using testing::Rms;
using testing::Sine;
using testing::ToDb;


// Left and right get the same value, so correct output is that value or silence and nothing else.
void FillDc(AudioRing& ring, int frames, float value = 0.5f) {
  std::vector<float> v(static_cast<size_t>(frames) * 2, value);
  ring.Write(v, 0);
}

// Truncates toward zero: 39 ms at 44100 Hz is 1719.9 frames, so 1719.
int FramesFor(int32_t rate, double ms) { return static_cast<int>(rate * ms / 1000.0); }

class DriftResamplerStates : public ::testing::TestWithParam<int32_t> {};

// At 39 ms, one frame-time short of the target, Process must return false, silence the whole block
// and read nothing from the ring.
TEST_P(DriftResamplerStates, WaitsForTargetBeforePlaying) {
  const int32_t rate = GetParam();
  AudioRing ring(rate * 2);
  DriftResampler resampler(rate);
  FillDc(ring, FramesFor(rate, 39));
  // The 7.0 fill shows that Process overwrote every sample, not just some of them.
  std::vector<float> out(kBlock * 2, 7.0f);
  EXPECT_FALSE(resampler.Process(ring, out));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
  EXPECT_EQ(ring.Count(), FramesFor(rate, 39));
  EXPECT_EQ(ring.FramesRead(), 0);
  EXPECT_FALSE(resampler.Primed());
}

TEST_P(DriftResamplerStates, StartsWithExactlyTheTargetBuffered) {
  const int32_t rate = GetParam();
  AudioRing ring(rate * 2);
  DriftResampler resampler(rate);
  FillDc(ring, FramesFor(rate, 100));
  std::vector<float> out(kBlock * 2);
  EXPECT_TRUE(resampler.Process(ring, out));
  // The tolerance is one frame in ms: about 0.021 ms at 48 kHz.
  EXPECT_NEAR(resampler.BufferedMs(), 40.0, 1000.0 / rate);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return std::fabs(s - 0.5f) < 1e-6f; }));
}

TEST_P(DriftResamplerStates, CutsABacklogBackInOneBlock) {
  const int32_t rate = GetParam();
  AudioRing ring(rate * 2);
  DriftResampler resampler(rate);
  std::vector<float> out(kBlock * 2);
  FillDc(ring, FramesFor(rate, 50));
  ASSERT_TRUE(resampler.Process(ring, out));
  FillDc(ring, FramesFor(rate, 300));
  EXPECT_TRUE(resampler.Process(ring, out));
  EXPECT_NEAR(resampler.BufferedMs(), 40.0, 1000.0 / rate);
  // BufferedMs stays near 40 while the ring holds less than 40 ms, so BufferedMs counts more than
  // the ring's own frames.
  EXPECT_LT(ring.Count(), FramesFor(rate, 40));
}

TEST_P(DriftResamplerStates, UnderrunPlaysWhatThereIsThenWaitsAgain) {
  const int32_t rate = GetParam();
  AudioRing ring(rate * 2);
  DriftResampler resampler(rate);
  std::vector<float> out(kBlock * 2);
  FillDc(ring, FramesFor(rate, 100));
  int blocks = 0;
  while (resampler.Process(ring, out)) ASSERT_LT(++blocks, 10);
  // 40 ms buffered, but interpolation needs three frames beyond the last position: the fourth
  // block runs short.
  EXPECT_EQ(blocks, 3);
  // The short block: source audio up to the shortfall, silence after it.
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);
  // The last sample is zero because the part of the block after the shortfall is filled with
  // silence.
  EXPECT_EQ(out.back(), 0.0f);
  EXPECT_EQ(resampler.Underruns(), 1);
  EXPECT_FALSE(resampler.Primed());

  // 30 ms is still below the target, so the resampler keeps waiting; 20 ms more reaches it, and
  // starting again does not count as another underrun.
  FillDc(ring, FramesFor(rate, 30));
  EXPECT_FALSE(resampler.Process(ring, out));
  FillDc(ring, FramesFor(rate, 20));
  EXPECT_TRUE(resampler.Process(ring, out));
  EXPECT_EQ(resampler.Underruns(), 1);

  // Switches to whichever rate the test is not running at; Reset clears the started state and the
  // ratio but keeps the underrun count.
  resampler.Reset(rate == 48000 ? 44100 : 48000);
  EXPECT_EQ(resampler.Underruns(), 1);
  EXPECT_FALSE(resampler.Primed());
  EXPECT_EQ(resampler.Ratio(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, DriftResamplerStates, ::testing::Values(48000, 44100));

// A source whose clock runs a known amount fast or slow, fed in 10 ms chunks while the resampler
// takes 480 frames per block: the controller settles on the offset with about 40 ms buffered.
struct DriftCase {
  int32_t rate;
  double ppm;
};

// Names each case in gtest output, for example "44100 Hz 150 ppm".
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.rate << " Hz " << c.ppm << " ppm"; }

class DriftResamplerDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftResamplerDrift, SettlesOnTheSourceClockOffset) {
  const DriftCase c = GetParam();
  AudioRing ring(c.rate * 2);
  DriftResampler resampler(c.rate);
  // For example 44100 Hz at +150 ppm gives 44106.615 Hz.
  const double source_rate = c.rate * (1 + c.ppm * 1e-6);
  std::vector<float> chunk;
  std::vector<float> out(kBlock * 2);
  int64_t written = 0;
  double max_correction = 0;
  double min_ppm = 1e9, max_ppm = -1e9, min_buffer = 1e9, max_buffer = -1e9;
  for (int block = 1; block <= 6000; ++block) {
    // Taking the floor of the running total keeps rounding from adding up: at 44106.615 Hz each 10
    // ms chunk is mostly 441 frames, with an extra frame now and then.
    const int64_t due = static_cast<int64_t>(std::floor(block * 0.01 * source_rate));
    chunk.assign(static_cast<size_t>(due - written) * 2, 0.25f);
    ring.Write(chunk, 0);
    written = due;
    resampler.Process(ring, out);
    max_correction = std::max(max_correction, std::fabs(resampler.Ratio() - 1));
    // Of 6000 blocks (60 s), the first 4000 are left for settling; only the last 20 s are
    // measured.
    if (block > 4000) {
      const double ppm = (resampler.Ratio() - 1) * 1e6;
      min_ppm = std::min(min_ppm, ppm);
      max_ppm = std::max(max_ppm, ppm);
      min_buffer = std::min(min_buffer, resampler.BufferedMs());
      max_buffer = std::max(max_buffer, resampler.BufferedMs());
    }
  }
  // The correction never goes past 0.5 %, not even while settling.
  EXPECT_LE(max_correction, 0.005);
  EXPECT_GE(min_ppm, c.ppm - 5);
  EXPECT_LE(max_ppm, c.ppm + 5);
  EXPECT_GE(min_buffer, 39);
  EXPECT_LE(max_buffer, 41);
  EXPECT_EQ(resampler.Underruns(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftResamplerDrift,
                         ::testing::Values(DriftCase{44100, 150}, DriftCase{48000, -300}, DriftCase{48000, 0}));

// A 1 kHz sine at 44.1 kHz comes out at 1 kHz at 48 kHz: the residual against a fitted 1 kHz sine
// stays far below audibility.
TEST(DriftResampler, ConvertsAToneCleanly) {
  constexpr int32_t kRate = 44100;
  AudioRing ring(kRate * 2);
  DriftResampler resampler(kRate);
  std::vector<float> out(kBlock * 2);
  int64_t written = 0;
  double worst_db = -200;
  const double omega = 2 * std::numbers::pi * 1000.0 / 48000.0;
  for (int block = 1; block <= 300; ++block) {
    // 441 frames is exactly 10 ms at 44.1 kHz, so the source runs at its nominal rate and only the
    // 44.1 to 48 kHz conversion is tested.
    const int64_t due = block * 441;
    const auto chunk = Sine(1000, 0.5, kRate, written, static_cast<int>(due - written));
    ring.Write(chunk, 0);
    written = due;
    const bool full = resampler.Process(ring, out);
    // The first 99 blocks are left for starting and settling.
    if (block < 100) continue;
    ASSERT_TRUE(full) << block;
    // Least-squares fit of a sin + b cos over the block (10 whole periods: the two are orthogonal).
    double a = 0, b = 0;
    for (int i = 0; i < kBlock; ++i) {
      a += out[static_cast<size_t>(i) * 2] * std::sin(omega * i);
      b += out[static_cast<size_t>(i) * 2] * std::cos(omega * i);
    }
    // Over whole periods sin² and cos² average 1/2, so scaling by 2/N turns the sums into
    // amplitudes.
    a *= 2.0 / kBlock;
    b *= 2.0 / kBlock;
    std::vector<float> residual(kBlock);
    for (int i = 0; i < kBlock; ++i) {
      residual[static_cast<size_t>(i)] =
          static_cast<float>(out[static_cast<size_t>(i) * 2] - (a * std::sin(omega * i) + b * std::cos(omega * i)));
    }
    // The fitted amplitude must match the source's 0.5 to within 0.001.
    EXPECT_NEAR(std::hypot(a, b), 0.5, 0.001);
    // The residual is measured against the sine's own RMS, 0.5/√2 ≈ 0.354, so -60 dB means one
    // part in a thousand.
    worst_db = std::max(worst_db, ToDb(Rms(residual) / (0.5 / std::sqrt(2.0))));
  }
  EXPECT_LT(worst_db, -60.0);
}

}  // namespace
}  // namespace brenic::engine::audio
