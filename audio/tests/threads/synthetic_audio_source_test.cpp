#include "audio/synthetic_audio_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "audio/mixer.h"
#include "platform/base/event.h"
#include "platform/base/mono_time.h"
#include "platform/base/virtual_time_source.h"

namespace brenic::engine::audio {
namespace {

using VirtualTime = platform::VirtualTimeSource;
using platform::kNsPerMs;

// Runs a source on virtual time. Before each sleep (the source is about to wait for block j, so
// every earlier block is made) on_sleep(j) runs on the source's thread and FramesWritten is noted;
// the run ends at block `blocks`, where the ring's contents are captured (the thread keeps going
// on virtual time until Stop, so nothing after that point is looked at).
struct SourceRun {
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  std::shared_ptr<SyntheticAudioSource> source;
  std::vector<int64_t> written;  // written[j]: frames written before waiting for block j; -1: no wait
  platform::Event done;
  std::vector<float> captured;  // the ring's contents when the run ended
  int64_t last_stamp = 0;

  explicit SourceRun(SyntheticAudioOptions options)
      : source(std::make_shared<SyntheticAudioSource>("Test", options, time)) {}

  void Go(int64_t blocks, std::function<void(int64_t)> on_sleep = nullptr) {
    const int64_t period = static_cast<int64_t>(source->Options().BlockMs * kNsPerMs);
    time->SetOnSleep([this, period, blocks, on_sleep](int64_t deadline) {
      const int64_t j = (deadline + kNsPerMs - VirtualTime::kDefaultStartNs) / period;
      if (j > blocks || done.IsSet()) return;
      written.resize(static_cast<size_t>(j) + 1, -1);
      written[static_cast<size_t>(j)] = source->Ring().FramesWritten();
      if (on_sleep) on_sleep(j);
      if (j == blocks) {
        captured = Drain(source->Ring().Capacity());
        last_stamp = source->Ring().LastTimestamp();
        time->Park();
        done.Set();
      }
    });
    source->Start();
    EXPECT_TRUE(done.WaitFor(std::chrono::seconds(60)));
    source->Stop();
  }
  // Frames made between the waits for blocks a and b.
  int64_t Made(int64_t a, int64_t b) const { return written[static_cast<size_t>(b)] - written[static_cast<size_t>(a)]; }
  std::vector<float> Drain(int frames) {
    std::vector<float> v(static_cast<size_t>(frames) * 2);
    v.resize(static_cast<size_t>(source->Ring().Read(v)) * 2);
    return v;
  }
};

TEST(SyntheticAudioSource, DefaultToneIs480FramesPer10msAt1kHzMinus18dB) {
  SourceRun run({});
  run.Go(12);
  for (int64_t j = 1; j < 12; ++j) EXPECT_EQ(run.Made(j, j + 1), 480) << j;
  const auto& samples = run.captured;
  ASSERT_EQ(samples.size(), 11u * 480 * 2);
  float peak = 0;
  for (size_t i = 0; i < samples.size(); i += 2) {
    ASSERT_EQ(samples[i], samples[i + 1]);
    peak = std::max(peak, std::fabs(samples[i]));
  }
  EXPECT_NEAR(peak, 0.12589, 1e-4);
  EXPECT_NEAR(samples[12 * 2], 0.12589, 1e-4);   // a quarter period at 1 kHz / 48 kHz
  EXPECT_NEAR(samples[36 * 2], -0.12589, 1e-4);
  EXPECT_NEAR(samples[48 * 2 * 7], 0.0, 1e-6);
  EXPECT_EQ(run.last_stamp, VirtualTime::kDefaultStartNs + 11 * 10 * kNsPerMs);
}

TEST(SyntheticAudioSource, SignalShapes) {
  {
    SyntheticAudioOptions beep;
    beep.Signal = SyntheticSignal::Beep;
    SourceRun run(beep);
    run.Go(101);
    const auto& s = run.captured;
    ASSERT_EQ(s.size(), 96000u);
    float on_peak = 0;
    for (int i = 0; i < 2400; ++i) on_peak = std::max(on_peak, std::fabs(s[static_cast<size_t>(i) * 2]));
    EXPECT_NEAR(on_peak, 0.12589, 1e-4);
    EXPECT_TRUE(std::all_of(s.begin() + 2400 * 2, s.end(), [](float v) { return v == 0.0f; }));
  }
  {
    SyntheticAudioOptions silence;
    silence.Signal = SyntheticSignal::Silence;
    SourceRun run(silence);
    run.Go(11);
    const auto& s = run.captured;
    ASSERT_EQ(s.size(), 9600u);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; }));
  }
  {
    SyntheticAudioOptions noise;
    noise.Signal = SyntheticSignal::WhiteNoise;
    noise.LevelDb = -30;
    SourceRun run(noise);
    run.Go(11);
    const auto& s = run.captured;
    const float gain = static_cast<float>(std::pow(10.0, -30.0 / 20));
    double sum = 0;
    for (size_t i = 0; i < s.size(); i += 2) {
      ASSERT_LE(std::fabs(s[i]), gain);
      ASSERT_EQ(s[i], s[i + 1]);
      sum += static_cast<double>(s[i]) * s[i];
    }
    EXPECT_NEAR(std::sqrt(sum / (s.size() / 2)), gain / std::sqrt(3.0), gain * 0.02);  // uniform RMS
  }
}

// A stall injected while the source is about to wait for block 10: it wakes `stall` after block
// 9 and owes every period since, which it makes at once (up to 100 ms per wake, the blocks due in
// the past following back to back without sleeping) before it sleeps again.
struct CatchUpCase {
  int64_t stall_ms;
  int64_t next_sleep;  // the block it next sleeps for
  int64_t frames;      // made between
};

void PrintTo(const CatchUpCase& c, std::ostream* os) { *os << c.stall_ms << " ms"; }

class SyntheticCatchUp : public ::testing::TestWithParam<CatchUpCase> {};

TEST_P(SyntheticCatchUp, MakesTheOwedFramesAtOnce) {
  const CatchUpCase c = GetParam();
  SourceRun run({});
  run.Go(c.next_sleep + 2, [&](int64_t j) {
    if (j == 10) run.time->Advance(c.stall_ms * kNsPerMs);
  });
  for (int64_t j = 11; j < c.next_sleep; ++j) EXPECT_EQ(run.written[static_cast<size_t>(j)], -1) << j;
  EXPECT_EQ(run.Made(10, c.next_sleep), c.frames);
  EXPECT_EQ(run.Made(c.next_sleep, c.next_sleep + 1), 480);
}

INSTANTIATE_TEST_SUITE_P(Stalls, SyntheticCatchUp,
                         ::testing::Values(CatchUpCase{0, 11, 480}, CatchUpCase{30, 13, 1440},
                                           CatchUpCase{300, 40, 14400}));

TEST(SyntheticAudioSource, ClockErrorDeliversTheExtraFrames) {
  SyntheticAudioOptions options;
  options.SampleRate = 44100;
  options.Signal = SyntheticSignal::Silence;
  options.ClockPpm = 150;
  SourceRun run(options);
  run.Go(10001);
  EXPECT_EQ(run.written[10001], 4'410'661);  // floor(100 s x 44,100 x 1.00015)
}

// Values that overflow a 64-bit frame count saturate: the source makes full 100 ms blocks, and a
// beep period beyond every index beeps once at the start.
TEST(SyntheticAudioSource, AbsurdClockErrorAndBeepPeriodSaturate) {
  SyntheticAudioOptions options;
  options.Signal = SyntheticSignal::Beep;
  options.ClockPpm = 1e300;
  options.BeepEverySeconds = 1e300;
  SourceRun run(options);
  run.Go(3);
  EXPECT_EQ(run.Made(1, 2), 4800);
  EXPECT_EQ(run.Made(2, 3), 4800);
  ASSERT_EQ(run.captured.size(), 2u * 4800 * 2);
  EXPECT_NEAR(run.captured[12 * 2], 0.12589, 1e-4);  // tone within the first 50 ms
  for (size_t i = 2400 * 2; i < run.captured.size(); ++i) ASSERT_EQ(run.captured[i], 0.0f) << i;
}

TEST(SyntheticAudioSource, RejectsOptionsThatCannotRun) {
  auto make = [](auto change) {
    SyntheticAudioOptions o;
    change(o);
    return SyntheticAudioSource("x", o);
  };
  EXPECT_THROW(make([](auto& o) { o.SampleRate = 0; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.BlockMs = 0; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.BlockMs = NAN; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.BeepEverySeconds = 0; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.JitterMs = -1; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.JitterMs = 1e300; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.SampleRate = 1'073'741'824; }), std::invalid_argument);
  EXPECT_NO_THROW(make([](auto& o) { o.JitterMs = 2; }));
  EXPECT_EQ(SyntheticAudioOptions{}, SyntheticAudioOptions{});
}

}  // namespace
}  // namespace brenic::engine::audio

namespace brenic::engine::audio {
namespace {

// The start-up "Noise 44k1" source into a mixer, both on one virtual clock: the channel's drift
// correction settles on the source's +150 ppm clock error.
TEST(SyntheticAudioSource, MixerFollowsItsClockError) {
  SyntheticAudioOptions noise;
  noise.SampleRate = 44100;
  noise.Signal = SyntheticSignal::WhiteNoise;
  noise.LevelDb = -30;
  noise.ClockPpm = 150;
  SourceRun run(noise);
  Mixer mixer;
  auto channel = mixer.Add(run.source);
  std::vector<float> block(960);
  int64_t mixed = 0;
  double min_ppm = 1e9, max_ppm = -1e9;
  run.Go(6002, [&](int64_t j) {
    // The source has just made block j - 1; the mixer takes its block due at the same time.
    while (mixed < j - 1) {
      mixer.Process(block);
      ++mixed;
      if (mixed > 4000) {
        const double ppm = std::nearbyint((channel->Ratio() - 1) * 1e6);
        min_ppm = std::min(min_ppm, ppm);
        max_ppm = std::max(max_ppm, ppm);
      }
    }
  });
  EXPECT_EQ(mixed, 6001);
  EXPECT_GE(min_ppm, 145);
  EXPECT_LE(max_ppm, 155);
  EXPECT_EQ(channel->Underruns(), 0);
  EXPECT_GT(channel->RmsDb(), -40);
}

}  // namespace
}  // namespace brenic::engine::audio
