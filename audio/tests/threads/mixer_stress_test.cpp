// The mixer under concurrent commands: built for ThreadSanitizer and AddressSanitizer. Bounded by
// iteration counts; the mixing loop runs until every command thread is done.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "audio/tests/fake_audio_source.h"

namespace brenic::engine::audio {
namespace {

using testing::FakeAudioSource;

TEST(MixerStress, CommandsWhileMixingNeverFreeOnTheMixingThread) {
  Mixer mixer;
  std::atomic<std::thread::id> mixing_thread{};
  std::atomic<int> died_on_mixer{0};
  std::atomic<int> died{0};
  // Every source records its destruction and whether that happened on the mixing thread. The final
  // checks rest on these two counters.
  auto make_source = [&](const std::string& name, int32_t rate) {
    auto source = std::make_shared<FakeAudioSource>(name, rate, 9600);
    source->OnDestroy = [&] {
      died.fetch_add(1);
      if (std::this_thread::get_id() == mixing_thread.load()) died_on_mixer.fetch_add(1);
    };
    // rate/20 frames is 50 ms of DC at 0.1: 2400 frames at 48000 and 2205 at 44100.
    source->WriteDc(rate / 20, 0.1f);
    return source;
  };
  auto music = mixer.Add(make_source("music", 48000));
  music->SetMonitoring(MonitorMode::Monitor);

  constexpr int kIterations = 120;
  // The starting value 4 matches the four command threads, and each one decrements it once when it
  // finishes.
  std::atomic<int> running_commands{4};
  std::atomic<int64_t> sink_calls{0};

  std::thread mixing([&] {
    mixing_thread.store(std::this_thread::get_id());
    std::vector<float> block(960);
    int blocks = 0;
    // Mixing stops only when every command thread is done and at least 200 blocks have been
    // processed.
    while (running_commands.load() > 0 || blocks < 200) {
      mixer.Process(block);
      // Every output sample must be finite while gains, sinks and channels change underneath.
      for (float s : block) ASSERT_TRUE(std::isfinite(s));
      ++blocks;
    }
  });

  std::thread adder([&] {
    for (int i = 0; i < kIterations; ++i) {
      // Odd i adds "voice" and even i adds "extra". Every third iteration uses 44100, so both
      // rates are mixed.
      const std::string name = i % 2 ? "voice" : "extra";
      auto source = make_source(name, i % 3 ? 48000 : 44100);
      auto channel = mixer.Add(source);
      // i % 3 cast to MonitorMode walks through the values 0, 1 and 2.
      channel->SetMonitoring(static_cast<MonitorMode>(i % 3));
      if (name == "voice") music->SetDuckUnder(channel);  // a duck target that comes and goes
      std::this_thread::yield();
      // The host's removal: clear ducking at it, take it out, stop and dispose the source.
      if (music->DuckUnder() == channel) music->SetDuckUnder(nullptr);
      mixer.Remove(name);
      source->Dispose();
    }
    running_commands.fetch_sub(1);
  });

  std::thread setter([&] {
    for (int i = 0; i < kIterations * 4; ++i) {
      // Channels returns a list that the setter walks while the adder removes entries, so its
      // channels may already be gone from the mixer.
      auto channels = mixer.Channels();
      for (const auto& channel : *channels) {
        channel->SetFaderDb((i % 20) - 15.0);
        channel->SetMuted(i % 7 == 0);
        channel->SetVoiceClean(i % 2 == 0);
        channel->SetDuckDb(-3.0 - i % 30);
        channel->SetMonitoring(static_cast<MonitorMode>(i % 3));
        if (i % 50 == 0) channel->SetSyncMs(i % 400);
        (void)channel->PeakDb();
        (void)channel->Ratio();
      }
      mixer.SetMasterDb(i % 2 ? -3.0 : 0.0);
      if (auto voice = mixer.Find("voice")) music->SetDuckUnder(voice);  // may race a removal
      (void)mixer.LimiterGain();
    }
    running_commands.fetch_sub(1);
  });

  std::thread sinks([&] {
    for (int i = 0; i < kIterations; ++i) {
      auto owner = std::make_shared<std::vector<float>>(960);
      mixer.SetMonitorSink([owner, &sink_calls](std::span<const float> s) {
        std::copy(s.begin(), s.end(), owner->begin());
        sink_calls.fetch_add(1);
      });
      owner.reset();  // the mixer's copy keeps the replaced sink alive through its call
      // Every tenth round also clears the sink, so the mixer runs with and without one.
      if (i % 10 == 0) mixer.SetMonitorSink(nullptr);
      std::this_thread::yield();
    }
    running_commands.fetch_sub(1);
  });

  std::thread feeder([&] {
    for (int i = 0; i < kIterations * 4; ++i) {
      auto channels = mixer.Channels();
      for (const auto& channel : *channels) {
        // The static_cast holds because every channel's source came from make_source.
        auto* source = static_cast<FakeAudioSource*>(channel->SourcePtr().get());
        // SampleRate()/100 is 10 ms of frames: 480 at 48000 and 441 at 44100.
        source->WriteDc(source->SampleRate() / 100, 0.2f);
      }
      // Retired objects are collected here, on the feeder thread, and this is where removed
      // sources may be freed.
      mixer.CollectRetired();
      std::this_thread::yield();
    }
    running_commands.fetch_sub(1);
  });

  adder.join();
  setter.join();
  sinks.join();
  feeder.join();
  mixing.join();
  EXPECT_EQ(died_on_mixer.load(), 0);
  EXPECT_GT(died.load(), 0);
  // Every added channel was removed again, so only music remains.
  EXPECT_EQ(mixer.Channels()->size(), 1u);
}

}  // namespace
}  // namespace brenic::engine::audio
