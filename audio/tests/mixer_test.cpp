#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/db.h"
#include "audio/denormals.h"
#include "audio/tests/fake_audio_source.h"
#include "audio/tests/signal_test_util.h"

namespace brenic::engine::audio {
namespace {

using testing::FakeAudioSource;
using testing::kBlock;

// A mixer with fake sources that are fed one block of constant audio per mixed block.
struct Bench {
  Mixer mixer;
  std::vector<std::shared_ptr<FakeAudioSource>> sources;
  std::vector<float> dc;  // value written per source per block
  std::vector<float> out = std::vector<float>(kBlock * 2);
  std::vector<std::vector<float>> sunk;  // monitor blocks received

  std::shared_ptr<MixerChannel> Add(const std::string& name, float value, int32_t rate = 48000) {
    auto source = std::make_shared<FakeAudioSource>(name, rate);
    source->WriteDc(rate / 20, value);  // 50 ms: primed at the first block
    sources.push_back(source);
    dc.push_back(value);
    return mixer.Add(source);
  }
  void InstallSink() {
    mixer.SetMonitorSink([this](std::span<const float> s) { sunk.emplace_back(s.begin(), s.end()); });
  }
  void Run(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      for (size_t i = 0; i < sources.size(); ++i) sources[i]->WriteDc(sources[i]->SampleRate() / 100, dc[i]);
      mixer.Process(out);
    }
  }
};

struct RoutingCase {
  MonitorMode mode;
  bool sink;
  float program;    // steady program sample
  int sink_calls;   // over 4 blocks
  float monitored;  // steady monitor sample
};

void PrintTo(const RoutingCase& c, std::ostream* os) {
  *os << MonitorModeName(c.mode) << (c.sink ? " with sink" : " without sink");
}

class MixerRouting : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(MixerRouting, ReachesTheRightBuses) {
  const RoutingCase c = GetParam();
  Bench bench;
  auto a = bench.Add("a", 0.1f);
  bench.Add("b", 0.2f);
  a->SetMonitoring(c.mode);
  a->SetFaderDb(-6);
  bench.mixer.SetMasterDb(-6);
  if (c.sink) bench.InstallSink();
  bench.Run(4);
  const float master = Db::ToGain(-6);
  EXPECT_NEAR(bench.out.back(), c.program * master, 1e-6);
  EXPECT_EQ(static_cast<int>(bench.sunk.size()), c.sink_calls);
  if (!bench.sunk.empty()) {
    EXPECT_EQ(bench.sunk.back().size(), static_cast<size_t>(kBlock * 2));
    EXPECT_NEAR(bench.sunk.back().back(), c.monitored, 1e-6);  // post-fader, no master, no limiter
  }
}

const float kA = 0.1f * Db::ToGain(-6);
INSTANTIATE_TEST_SUITE_P(Modes, MixerRouting,
                         ::testing::Values(RoutingCase{MonitorMode::Off, true, kA + 0.2f, 0, 0},
                                           RoutingCase{MonitorMode::Monitor, true, kA + 0.2f, 4, kA},
                                           RoutingCase{MonitorMode::Only, true, 0.2f, 4, kA},
                                           RoutingCase{MonitorMode::Off, false, kA + 0.2f, 0, 0},
                                           RoutingCase{MonitorMode::Monitor, false, kA + 0.2f, 0, 0},
                                           RoutingCase{MonitorMode::Only, false, 0.2f, 0, 0}));

// Gain changes ramp across exactly one block: frame i of the block moves by (i + 1) / n of the way.
TEST(Mixer, MuteAndFaderRampAcrossOneBlock) {
  Bench bench;
  auto a = bench.Add("a", 0.5f);
  a->SetMonitoring(MonitorMode::Only);
  bench.InstallSink();
  bench.Run(2);
  a->SetMuted(true);
  bench.Run(1);
  const auto& ramp = bench.sunk.back();
  for (int i = 0; i < kBlock; ++i) {
    const float expected = 0.5f * (1.0f - static_cast<float>(i + 1) / kBlock);
    ASSERT_NEAR(ramp[static_cast<size_t>(i) * 2], expected, 1e-6) << i;
    ASSERT_NEAR(ramp[static_cast<size_t>(i) * 2 + 1], expected, 1e-6) << i;
  }
  bench.Run(1);
  EXPECT_EQ(bench.sunk.back().front(), 0.0f);

  a->SetMuted(false);
  a->SetFaderDb(20);
  EXPECT_EQ(a->FaderDb(), 12);
  bench.Run(2);
  EXPECT_NEAR(bench.sunk.back().back(), 0.5f * Db::ToGain(12), 1e-5);
  a->SetFaderDb(-200);
  EXPECT_EQ(a->FaderDb(), -96);
  bench.Run(2);
  EXPECT_EQ(bench.sunk.back().back(), 0.0f);
  a->SetFaderDb(NAN);
  EXPECT_EQ(a->FaderDb(), -96);
}

TEST(Mixer, MasterGainRampsAcrossOneBlock) {
  Bench bench;
  bench.Add("a", 0.25f);
  bench.Run(3);
  bench.mixer.SetMasterDb(-12);
  bench.Run(1);
  std::vector<float> joined = bench.out;
  bench.Run(1);
  joined.insert(joined.end(), bench.out.begin(), bench.out.end());
  // The limiter delays the bus by 240 frames.
  const float target = Db::ToGain(-12);
  for (int i = 0; i < kBlock; ++i) {
    const float expected = 0.25f * (1.0f + (target - 1.0f) * static_cast<float>(i + 1) / kBlock);
    ASSERT_NEAR(joined[static_cast<size_t>(i + 240) * 2], expected, 1e-6) << i;
  }
  bench.mixer.SetMasterDb(40);
  EXPECT_EQ(bench.mixer.MasterDb(), 12);
}

TEST(Mixer, SyncMsValidatesAndRoundsHalfToEven) {
  Bench bench;
  auto a = bench.Add("a", 0.1f);
  a->SetSyncMs(100);
  ASSERT_EQ(a->DelayFrames(), 4800);
  for (double bad : {5001.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    try {
      a->SetSyncMs(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "syncMs must be 0..5000 in M1");
    }
    EXPECT_EQ(a->SyncMs(), 100);
    EXPECT_EQ(a->DelayFrames(), 4800);
  }
  struct Case {
    double ms;
    int32_t frames;
  };
  for (const Case& c : {Case{5000, 240000}, Case{3.0 / 32, 4}, Case{1.0 / 32, 2}, Case{0, 0}, Case{0.01, 0}}) {
    a->SetSyncMs(c.ms);
    EXPECT_EQ(a->DelayFrames(), c.frames) << c.ms;
    EXPECT_EQ(a->SyncMs(), c.ms);
  }
}

// The ducked channel's gain is read from its last monitor sample (the ramp ends on it).
struct DuckBench : Bench {
  std::shared_ptr<MixerChannel> ducked, voice;
  DuckBench() {
    ducked = Add("music", 0.25f);
    voice = Add("voice", 0.1f);
    ducked->SetMonitoring(MonitorMode::Only);
    ducked->SetDuckUnder(voice);
    InstallSink();
  }
  float Gain() const { return sunk.back().back() / 0.25f; }
};

TEST(Mixer, DucksWithItsTimeConstantsAndHold) {
  DuckBench d;
  const float target = Db::ToGain(-14);
  d.Run(1);  // the duck pass sees the voice's level of the previous block
  d.Run(5);  // five blocks = one 50 ms time constant
  EXPECT_NEAR(d.Gain(), 1 - (1 - target) * (1 - std::exp(-1.0)), 1e-3);
  d.Run(100);
  EXPECT_NEAR(d.Gain(), target, 1e-4);

  // The voice falls silent at once (its buffered audio dropped): the channel stays down for the
  // 0.3 s hold (the duck pass sees the silent block one block later), then comes back with 400 ms.
  d.dc[1] = 0.0f;
  d.sources[1]->Ring().Skip(1 << 30);
  d.Run(1 + 29);
  EXPECT_NEAR(d.Gain(), target, 1e-4);
  d.Run(1 + 40);
  EXPECT_NEAR(d.Gain(), 1 - (1 - target) * std::exp(-1.0), 0.01);
  d.Run(300);
  EXPECT_NEAR(d.Gain(), 1.0f, 1e-3);
}

TEST(Mixer, MutedOrRemovedDuckSourceNeverDucks) {
  {
    DuckBench d;
    d.voice->SetMuted(true);
    d.Run(50);
    EXPECT_EQ(d.Gain(), 1.0f);
  }
  {
    DuckBench d;
    d.Run(50);
    ASSERT_LT(d.Gain(), 0.3f);
    d.mixer.Remove("voice");  // its last level stays frozen above the threshold
    EXPECT_EQ(d.ducked->DuckUnder(), nullptr);
    d.Run(300);
    EXPECT_NEAR(d.Gain(), 1.0f, 1e-3);
    d.ducked->SetDuckUnder(d.voice);  // a late "duck" command aimed at the removed channel
    d.Run(50);
    EXPECT_NEAR(d.Gain(), 1.0f, 1e-3);
  }
}

TEST(Mixer, SourceRateChangeRestartsTheResampler) {
  Bench bench;
  auto a = bench.Add("a", 0.25f, 44100);
  a->SetMonitoring(MonitorMode::Only);
  bench.InstallSink();
  bench.Run(10);
  // One underrun before the change.
  bench.sources[0]->Ring().Skip(1 << 30);
  bench.mixer.Process(bench.out);
  ASSERT_EQ(a->Underruns(), 1);
  bench.Run(10);
  ASSERT_NEAR(bench.sunk.back().back(), 0.25f, 1e-6);

  // The device reopens at 48 kHz: old audio gone, new audio 10 ms per block.
  bench.sources[0]->Ring().Skip(1 << 30);
  bench.sources[0]->SetRate(48000);
  bench.dc[0] = 0.5f;
  bench.Run(4);  // 10, 20, 30 and 40 ms minus the history frame: still waiting
  EXPECT_EQ(bench.sunk.back().back(), 0.0f);
  EXPECT_EQ(a->Ratio(), 1.0);
  bench.Run(1);
  EXPECT_NEAR(bench.sunk.back().back(), 0.5f, 1e-6);
  EXPECT_EQ(a->Underruns(), 1);
}

TEST(Mixer, NonFiniteInputNeverSticks) {
  ScopedDenormalMode flush(true);
  Bench bench;
  auto a = bench.Add("a", 0.25f);
  a->SetVoiceClean(true);
  bench.Add("b", 0.1f);
  bench.Run(5);
  std::vector<float> bad(kBlock * 2, 0.25f);
  bad[10] = std::numeric_limits<float>::quiet_NaN();
  bad[11] = std::numeric_limits<float>::infinity();
  bad[500] = -std::numeric_limits<float>::infinity();
  bench.sources[0]->Ring().Write(bad, 0);
  for (int b = 0; b < 20; ++b) {
    bench.Run(1);
    for (float s : bench.out) ASSERT_TRUE(std::isfinite(s)) << b;
    for (double figure : {a->PeakDb(), a->RmsDb(), bench.mixer.MasterPeakDb(), bench.mixer.MasterRmsDb(),
                          static_cast<double>(bench.mixer.LimiterGain())}) {
      ASSERT_TRUE(std::isfinite(figure)) << b;
    }
  }
  EXPECT_GT(a->RmsDb(), -40.0);  // the channel still plays
}

// A finite block can still overflow to infinity at the fader; the channel's meter must not keep it.
TEST(Mixer, OverflowAtTheFaderNeverSticksInTheMeter) {
  Bench bench;
  bench.InstallSink();
  auto a = bench.Add("a", 1e38f);
  a->SetFaderDb(12);
  a->SetMonitoring(MonitorMode::Monitor);
  bench.Run(2);
  bench.dc[0] = 0.25f;
  bench.Run(10);
  for (float s : bench.out) ASSERT_TRUE(std::isfinite(s));
  for (const auto& block : bench.sunk) {
    for (float s : block) ASSERT_TRUE(std::isfinite(s));  // the headphone bus too
  }
  EXPECT_TRUE(std::isfinite(a->PeakDb()));
  EXPECT_GT(a->RmsDb(), -40.0);
}

TEST(Mixer, ChannelsByName) {
  Bench bench;
  auto first = bench.Add("mic", 0.1f);
  auto other = bench.Add("tone", 0.1f);
  auto second = bench.Add("mic", 0.1f);
  EXPECT_EQ(bench.mixer.Find("mic"), first);
  EXPECT_EQ(bench.mixer.Find("Mic"), nullptr);
  bench.mixer.Remove("mic");
  EXPECT_TRUE(first->Removed());
  EXPECT_TRUE(second->Removed());
  ASSERT_EQ(bench.mixer.Channels()->size(), 1u);
  EXPECT_EQ(bench.mixer.Channels()->front(), other);
  EXPECT_EQ(bench.mixer.Find("mic"), nullptr);
  bench.mixer.Remove("nothing");
  EXPECT_EQ(bench.mixer.Channels()->size(), 1u);
}

TEST(Mixer, RetiredChannelsLiveTwoBlocksPastTheirRemoval) {
  Mixer mixer;
  bool destroyed = false;
  {
    auto source = std::make_shared<FakeAudioSource>("gone");
    source->OnDestroy = [&] { destroyed = true; };
    mixer.Add(source);
  }
  mixer.Remove("gone");
  std::vector<float> block(kBlock * 2);
  mixer.Process(block);
  mixer.CollectRetired();
  EXPECT_FALSE(destroyed);
  mixer.Process(block);
  mixer.CollectRetired();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(mixer.RetiredCount(), 0u);
}

// The sink is replaced during its own call, as a command thread may do while the block runs: the
// block's copy must not be the one that frees it.
TEST(Mixer, AReplacedMonitorSinkOutlivesTheBlockThatCalledIt) {
  Bench bench;
  bench.Add("mic", 0.1f)->SetMonitoring(MonitorMode::Monitor);
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> probe = owner;
  int calls = 0;
  bench.mixer.SetMonitorSink([owner = std::move(owner), &bench, &calls](std::span<const float>) {
    ++calls;
    bench.mixer.SetMonitorSink(nullptr);
  });
  bench.Run(1);
  ASSERT_EQ(calls, 1);
  EXPECT_FALSE(probe.expired());
  bench.Run(1);
  bench.mixer.CollectRetired();
  EXPECT_FALSE(probe.expired());
  bench.Run(1);
  bench.mixer.CollectRetired();
  EXPECT_TRUE(probe.expired());
  EXPECT_EQ(bench.mixer.RetiredCount(), 0u);
  EXPECT_EQ(calls, 1);
}

TEST(Mixer, RejectsOversizedOrPartialBlocks) {
  Mixer mixer;
  std::vector<float> big(481 * 2), odd(7), empty;
  EXPECT_THROW(mixer.Process(big), std::invalid_argument);
  EXPECT_THROW(mixer.Process(odd), std::invalid_argument);
  EXPECT_NO_THROW(mixer.Process(empty));
}

}  // namespace
}  // namespace brenic::engine::audio
