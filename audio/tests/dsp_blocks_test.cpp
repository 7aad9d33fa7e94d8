/*
 * Unit tests for the dB conversions and the block DSP parts: DelayLine, Limiter, Meter and
 * VoiceChain, each driven with interleaved stereo blocks at 48 kHz. They check clamps at the
 * edges, exact delay and look-ahead timing, time constants traced to their 1 - 1/e point, and
 * recovery from NaN, infinity and huge finite input. Signals are built per absolute frame index so
 * that state carries correctly from one block to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "audio/db.h"
#include "audio/delay_line.h"
#include "audio/denormals.h"
#include "audio/limiter.h"
#include "audio/meter.h"
#include "audio/voice_chain.h"
#include "audio/tests/signal_test_util.h"

namespace brenic::engine::audio {
namespace {

using testing::kBlock;
using testing::Rms;
using testing::Sine;
using testing::ToDb;

constexpr int kRate = 48000;

TEST(Db, ConversionsAtTheEdges) {
  // Gains at -96 dB and below turn into exact silence, while FromGain floors zero, tiny and NaN
  // input at -120 dB.
  EXPECT_EQ(Db::ToGain(-96), 0.0f);
  EXPECT_EQ(Db::ToGain(-200), 0.0f);
  EXPECT_GT(Db::ToGain(-95.9), 0.0f);
  EXPECT_FLOAT_EQ(Db::ToGain(0), 1.0f);
  EXPECT_NEAR(Db::ToGain(-1), 0.891251, 1e-6);
  EXPECT_EQ(Db::FromGain(1e-6), -120.0);
  EXPECT_EQ(Db::FromGain(0), -120.0);
  EXPECT_EQ(Db::FromGain(NAN), -120.0);
  EXPECT_EQ(Db::FromGain(1), 0.0);
  EXPECT_NEAR(Db::FromGain(0.1), -20.0, 1e-12);
}

// ---- DelayLine

std::vector<float> Impulse(int frames, int at, float value = 1.0f) {
  // The right channel is set to the negated value so that a left/right swap would show.
  std::vector<float> v(static_cast<size_t>(frames) * 2, 0.0f);
  v[static_cast<size_t>(at) * 2] = value;
  v[static_cast<size_t>(at) * 2 + 1] = -value;
  return v;
}

TEST(DelayLine, DelaysByExactlyDelayFrames) {
  DelayLine delay(kRate);
  // 240000 frames is 5 s at 48 kHz, plus one slot; SetDelayFrames clamps to that 240000 below.
  EXPECT_EQ(delay.Capacity(), 240001);
  delay.SetDelayFrames(480);
  auto first = Impulse(kBlock, 0);
  // With a 480-frame delay, an impulse at frame 0 leaves at frame 0 of the next block.
  delay.Process(first);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](float s) { return s == 0.0f; }));
  std::vector<float> second(kBlock * 2, 0.0f);
  delay.Process(second);
  EXPECT_EQ(second, Impulse(kBlock, 0));
  delay.SetDelayFrames(1'000'000);
  EXPECT_EQ(delay.DelayFrames(), 240000);
}

// Even at zero delay the line keeps recording, so raising the delay to one block replays the block
// before.
TEST(DelayLine, ZeroDelayPassesAndKeepsHistoryForALaterDelay) {
  DelayLine delay(kRate);
  const auto recorded = Sine(440, 0.5, kRate, 0, kBlock);
  auto block = recorded;
  delay.Process(block);
  EXPECT_EQ(block, recorded);
  delay.SetDelayFrames(kBlock);
  std::vector<float> next(kBlock * 2, 0.0f);
  delay.Process(next);
  EXPECT_EQ(next, recorded);
}

// ---- Limiter

struct LimiterCase {
  const char* name;
  // Takes the absolute frame index so that each waveform carries on across blocks.
  std::function<float(int64_t)> signal;  // sample at frame i (left = right)
};

void PrintTo(const LimiterCase& c, std::ostream* os) { *os << c.name; }

class LimiterCeiling : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LimiterCeiling, NeverExceedsTheCeilingAndStartsWithTheLookAheadInSilence) {
  Limiter limiter(5, kRate);
  // The 240-frame look-ahead delays the output, which is why the first 480 samples of block 0 must
  // be zero.
  ASSERT_EQ(limiter.LookAhead(), 240);
  // The 1e-6 relative margin allows only for float rounding.
  const float limit = limiter.Ceiling() * (1 + 1e-6f);
  std::vector<float> block(kBlock * 2);
  float worst = 0;
  for (int b = 0; b < 100; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      const float s = GetParam().signal(static_cast<int64_t>(b) * kBlock + i);
      block[static_cast<size_t>(i) * 2] = s;
      block[static_cast<size_t>(i) * 2 + 1] = -s;
    }
    limiter.Process(block, kRate);
    if (b == 0) {
      for (int i = 0; i < 240 * 2; ++i) ASSERT_EQ(block[static_cast<size_t>(i)], 0.0f) << i;
    }
    for (float s : block) worst = std::max(worst, std::fabs(s));
  }
  EXPECT_LE(worst, limit);
  // The lower bound shows the limiter cut the level down without muting the signal.
  EXPECT_GT(worst, limiter.Ceiling() * 0.5f);  // limited, not silenced
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LimiterCeiling,
    ::testing::Values(LimiterCase{"FullScaleSquare", [](int64_t i) { return (i / 24) % 2 ? 1.0f : -1.0f; }},
                      LimiterCase{"Plus12dBBursts",
                                  [](int64_t i) {
                                    // Alternates every 4800 frames (100 ms) between 0.5 and 3.98
                                    // (about +12 dB), with 0.0654 rad per frame giving roughly 500
                                    // Hz.
                                    const bool loud = (i / 4800) % 2 == 1;
                                    return static_cast<float>((loud ? 3.98 : 0.5) * std::sin(i * 0.0654));
                                  }},
                      LimiterCase{"OneSampleSpike", [](int64_t i) { return i == 10000 ? 8.0f : 0.3f; }},
                      LimiterCase{"DcAtTwo", [](int64_t) { return 2.0f; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Limiter, PassesQuietAudioUnchangedAfterTheLookAhead) {
  Limiter limiter(5, kRate);
  auto block = Impulse(kBlock, 3, 0.5f);
  limiter.Process(block, kRate);
  // The quiet impulse at frame 3 comes out unchanged at frame 243, after the look-ahead.
  EXPECT_EQ(block, Impulse(kBlock, 243, 0.5f));
  EXPECT_EQ(limiter.Gain(), 1.0f);
}

TEST(Limiter, ReleasesWithA150msTimeConstant) {
  ScopedDenormalMode flush(true);
  Limiter limiter(5, kRate);
  constexpr float kPeak = 2.0f;
  // The gain that brings a steady 2.0 down to the ceiling.
  const float g0 = limiter.Ceiling() / kPeak;
  std::vector<float> loud(kBlock * 2, kPeak);
  limiter.Process(loud, kRate);  // frames 0..479 loud
  EXPECT_FLOAT_EQ(limiter.Gain(), g0);
  // The last loud frame (479) leaves the window after frame 479 + 240; from then on the gain
  // releases, 7,200 frames (150 ms) later it has come back by 1 - 1/e.
  const int64_t release_start = 479 + 240;
  const int64_t check = release_start + 7200;
  std::vector<float> quiet(kBlock * 2, 0.1f);
  int64_t processed = kBlock;
  // Whole blocks run until one more would pass frame check, and then a partial block ends on it:
  // 7919 + 1 = 7920, which is 16 blocks up to 7680 and then 240 frames.
  while (processed + kBlock <= check + 1) {
    limiter.Process(quiet, kRate);
    processed += kBlock;
  }
  std::vector<float> rest(static_cast<size_t>(check + 1 - processed) * 2, 0.1f);
  limiter.Process(rest, kRate);
  // One time constant covers 1 - 1/e of the distance from g0 back to 1.
  EXPECT_NEAR(limiter.Gain(), 1 - (1 - g0) / std::exp(1.0), 0.01);
}

// ---- Meter

TEST(Meter, PeakFalls20dBPerSecond) {
  Meter meter;
  std::vector<float> full(kBlock * 2, 1.0f);
  // A constant 1.0 gives a peak of 0 dB.
  meter.Process(full, kRate);
  EXPECT_NEAR(meter.PeakDb(), 0.0, 1e-9);
  std::vector<float> silence(kBlock * 2, 0.0f);
  // 100 blocks of 480 frames make 1 s, long enough for a 20 dB fall.
  for (int i = 0; i < 100; ++i) meter.Process(silence, kRate);
  EXPECT_NEAR(meter.PeakDb(), -20.0, 0.01);
}

TEST(Meter, KnownLevels) {
  struct Case {
    double amplitude;
    double peak_db;
    double rms_db;
  };
  // A sine's RMS is its peak minus 3.0103 dB (1/√2), and zero amplitude meets the -120 dB floor.
  for (const Case& c : {Case{1.0, 0.0, -3.0103}, Case{0.1, -20.0, -23.0103}, Case{0.0, -120.0, -120.0}}) {
    Meter meter;
    for (int b = 0; b < 300; ++b) meter.Process(Sine(1000, c.amplitude, kRate, b * kBlock, kBlock), kRate);
    EXPECT_NEAR(meter.PeakDb(), c.peak_db, 0.01) << c.amplitude;
    EXPECT_NEAR(meter.RmsDb(), c.rms_db, 0.01) << c.amplitude;
  }
}

TEST(Meter, RecoversFromNonFiniteInput) {
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    Meter meter;
    std::vector<float> block(kBlock * 2, 0.5f);
    // Samples 6 and 7 are frame 3's left and right.
    block[6] = block[7] = bad;
    meter.Process(block, kRate);
    for (int b = 0; b < 200; ++b) meter.Process(Sine(1000, 0.1, kRate, b * kBlock, kBlock), kRate);
    EXPECT_TRUE(std::isfinite(meter.PeakDb())) << bad;
    EXPECT_NEAR(meter.RmsDb(), -23.0103, 0.5) << bad;
  }
}

// ---- VoiceChain

// Runs seconds of a sine through the chain; returns the output RMS over the last 0.5 s.
double VoiceOutputRms(VoiceChain& voice, double hz, double amplitude, double seconds, int64_t* frame) {
  // Blocks are 10 ms, so 100 per second, and the last 50 blocks make up the 0.5 s tail. The frame
  // counter is passed back to the caller so that later calls keep the sine's phase.
  const int blocks = static_cast<int>(seconds * 100);
  std::vector<float> tail;
  for (int b = 0; b < blocks; ++b) {
    auto block = Sine(hz, amplitude, kRate, *frame, kBlock);
    *frame += kBlock;
    voice.Process(block);
    if (b >= blocks - 50) tail.insert(tail.end(), block.begin(), block.end());
  }
  return Rms(tail);
}

TEST(VoiceChain, SpeechLevelPassesWithMakeUpAndLowRumbleIsCut) {
  ScopedDenormalMode flush(true);
  // -26 dB as a peak amplitude, about 0.0501.
  const double amplitude = std::pow(10.0, -26.0 / 20);
  VoiceChain speech(kRate);
  int64_t frame = 0;
  const double out_1k = VoiceOutputRms(speech, 1000, amplitude, 2, &frame);
  // The 1 kHz output sits 5 dB above the input RMS: the make-up gain.
  EXPECT_NEAR(ToDb(out_1k / (amplitude / std::sqrt(2.0))), 5.0, 0.3);
  VoiceChain rumble(kRate);
  frame = 0;
  const double out_30 = VoiceOutputRms(rumble, 30, amplitude, 2, &frame);
  // 30 Hz comes out about 19 dB below the 1 kHz level.
  EXPECT_NEAR(ToDb(out_30 / out_1k), -19.0, 1.5);
}

TEST(VoiceChain, GateHoldsThenFallsToItsFloor) {
  ScopedDenormalMode flush(true);
  VoiceChain voice(kRate);
  int64_t frame = 0;
  VoiceOutputRms(voice, 1000, 0.5, 0.5, &frame);
  EXPECT_NEAR(voice.GateGain(), 1.0f, 1e-3);
  // Quiet: the detector needs a while to fall under the threshold, then the gate holds 100 ms.
  VoiceOutputRms(voice, 1000, 0.001, 0.1, &frame);
  EXPECT_NEAR(voice.GateGain(), 1.0f, 1e-3);
  VoiceOutputRms(voice, 1000, 0.001, 2, &frame);
  // 0.063 is about -24 dB, the gate's floor.
  EXPECT_NEAR(voice.GateGain(), 0.063f, 1e-3);
}

TEST(VoiceChain, AHugeBlockLeavesSilenceAndTheNextBlockStartsClean) {
  ScopedDenormalMode flush(true);
  VoiceChain voice(kRate);
  std::vector<float> huge(kBlock * 2);
  // The sign of ±1e38 flips every frame, so the pair of samples within each frame share a value.
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = (i / 2) % 2 ? -1e38f : 1e38f;
  voice.Process(huge);
  for (float v : huge) ASSERT_EQ(v, 0.0f);
  int64_t frame = 0;
  const double amplitude = std::pow(10.0, -26.0 / 20);
  const double out = VoiceOutputRms(voice, 1000, amplitude, 2, &frame);
  // After the huge block, normal input gets the same 5 dB gain as a fresh chain.
  EXPECT_NEAR(ToDb(out / (amplitude / std::sqrt(2.0))), 5.0, 0.3);
}

}  // namespace
}  // namespace brenic::engine::audio
