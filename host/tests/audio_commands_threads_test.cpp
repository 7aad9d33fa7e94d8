// The sound-channel commands from eight threads at once over a real mixer that a ninth thread
// keeps mixing: one add per name wins, and the setters, ducking, removal and monitor commands
// share the channels without a race (ThreadSanitizer runs this too).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/json/value.hpp>
#include <map>
#include <set>
#include <thread>

#include "host/commands/audio_commands.h"
#include "host/tests/fake_audio_target.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using testing::FakeAudioTarget;
using testing::KindSource;

// With eight threads each adding all 50 names once, exactly one add per name should succeed, so
// the other seven give 50 × 7 = 350 "name_taken" answers.
constexpr int kThreads = 8;
constexpr int kNames = 50;

// Mixes blocks on its own thread, as "audio-mixer" does, until destroyed.
class MixingThread {
 public:
  // The thread starts inside the member initializer, and thread_ is declared after stop_ and
  // blocks_, so both atomics already exist when the lambda first reads them; moving thread_ above
  // them would let the loop read uninitialised members.
  explicit MixingThread(audio::Mixer& mixer)
      : thread_([this, &mixer] {
          // The block is zeroed before each pass, so Process always starts from silence instead of
          // from the previous mix.
          std::array<float, 960> block{};
          while (!stop_) {
            block.fill(0.0f);
            mixer.Process(block);
            ++blocks_;
          }
        }) {}
  // stop_ is checked once per block, so join waits for at most one more Process call; each test
  // declares this object after its target, so it is destroyed first and the mixer outlives the
  // loop.
  ~MixingThread() {
    stop_ = true;
    thread_.join();
  }
  int64_t Blocks() const { return blocks_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> blocks_{0};
  std::thread thread_;
};

// Each thread gets its own copy of body plus its index 0..7; bodies that capture by reference
// share the test's atomics.
template <typename F>
void OnThreads(F body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

TEST(AudioCommandsThreadsTest, OneAddPerNameWins) {
  auto target = std::make_shared<FakeAudioTarget>();
  AudioCommands commands(target);
  MixingThread mixing(target->mixer);
  std::array<std::atomic<int>, kNames> wins{};
  std::atomic<int> taken{0};
  OnThreads([&](int) {
    for (int k = 0; k < kNames; ++k) {
      const json::value args = {{"name", "Ch " + std::to_string(k)}, {"device", "mic_in"}};
      const auto r = commands.Handle("audioAdd", &args);
      if (r.Ok) {
        ++wins[static_cast<size_t>(k)];
      } else if (r.Code == "name_taken") {
        ++taken;
      }
    }
  });
  for (const auto& w : wins) EXPECT_EQ(w.load(), 1);
  EXPECT_EQ(taken.load(), kNames * (kThreads - 1));
  EXPECT_EQ(target->mixer.Channels()->size(), static_cast<size_t>(kNames));
  EXPECT_EQ(commands.RuntimeAudio().size(), static_cast<size_t>(kNames));
  commands.Stop();
}

TEST(AudioCommandsThreadsTest, MixedCommandsWhileMixing) {
  auto target = std::make_shared<FakeAudioTarget>();
  // These two channels are added to the mixer directly rather than through the commands; the final
  // check expects only these two to remain.
  target->mixer.Add(std::make_shared<KindSource>("Mic", "wasapi"));
  target->mixer.Add(std::make_shared<KindSource>("Music", "loopback"));
  AudioCommands commands(target);
  // The 50 channels are added on one thread before mixing starts, so only the commands below race.
  for (int k = 0; k < kNames; ++k) {
    const json::value args = {{"name", "Ch " + std::to_string(k)}, {"device", "loopback"}};
    ASSERT_TRUE(commands.Handle("audioAdd", &args).Ok);
  }
  MixingThread mixing(target->mixer);
  std::atomic<int> removed{0};
  std::atomic<bool> documents_running{true};
  // This thread reads the "monitor" section and runs the target's queued tasks in a loop,
  // alongside the eight command threads.
  std::thread documents([&] {
    while (documents_running) {
      commands.Section("monitor");
      target->RunTasks();
    }
  });
  OnThreads([&](int t) {
    for (int k = 0; k < kNames; ++k) {
      const std::string name = "Ch " + std::to_string(k);
      // Each thread writes different values: thread 3 sets -3 dB, unmuted, 30 ms sync, thread 4
      // sets -4 dB, muted, 40 ms.
      const json::value set = {{"name", name}, {"db", -t}, {"muted", t % 2 == 0}, {"syncMs", 10 * t}};
      // Even threads duck Music under the channel they are about to remove, and odd threads duck
      // it under Mic. This is why the check at the end allows either no duck source or Mic.
      const json::value duck = {{"music", "Music"}, {"mic", t % 2 ? "Mic" : name}, {"db", -20}};
      const json::value clean = {{"name", "Mic"}};
      const json::value monitor = {{"name", "Music"}, {"mode", t % 2 ? "monitor" : "off"}};
      const json::value device = {{"volume", 10 * t}};
      const json::value remove = {{"name", name}};
      commands.Handle("audioSet", &set);
      commands.Handle("duck", &duck);
      commands.Handle("voiceClean", &clean);
      commands.Handle("audioMonitor", &monitor);
      // Since k runs from 0 to 49, thread t sends this at k = t, t+10, …, t+40, which is five
      // times for each thread.
      if (k % 10 == t) commands.Handle("monitorDevice", &device);
      // All eight threads remove every name, so per name exactly one removal succeeds and the
      // seven others must get "input_not_found".
      const auto r = commands.Handle("audioRemove", &remove);
      if (r.Ok) {
        ++removed;
      } else {
        EXPECT_EQ(r.Code, "input_not_found");
      }
    }
  });
  // The document thread is stopped only after all command threads have joined, and a last RunTasks
  // then drains whatever they queued.
  documents_running = false;
  documents.join();
  target->RunTasks();
  EXPECT_EQ(removed.load(), kNames);
  EXPECT_TRUE(commands.RuntimeAudio().empty());
  EXPECT_EQ(target->mixer.Channels()->size(), 2u);
  // A removed duck source no longer ducks the music.
  const auto under = target->mixer.Find("Music")->DuckUnder();
  EXPECT_TRUE(!under || under->Source().Name() == "Mic");
  // Shows the mixer kept producing blocks while the commands ran.
  EXPECT_GT(mixing.Blocks(), 0);
  commands.Stop();
}

}  // namespace
}  // namespace brenic::engine::host
