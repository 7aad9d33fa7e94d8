// Eight clients fire the switcher commands and the queries at once while a render thread advances
// the real switcher (calling the stinger progress) and a mixer thread mixes real channels: every
// answer is a success or a refusal the commands document, and the switcher ends consistent.
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "audio/mixer.h"
#include "audio/tests/fake_audio_source.h"
#include "host/audio_documents.h"
#include "host/commands/query_commands.h"
#include "host/commands/switcher_commands.h"
#include "host/scene_documents.h"
#include "host/tests/fake_switcher_target.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// The documents from the real switcher and mixer; no devices.
class MixerQueryTarget final : public QueryTarget {
 public:
  // Holds references only, so the switcher and mixer must outlive this target; in the test both
  // are locals declared before the QueryCommands that owns it.
  MixerQueryTarget(Switcher& switcher, audio::Mixer& mixer) : switcher_(switcher), mixer_(mixer) {}
  json::object State() override {
    // Reads the live switcher and mixer while the render and mixer threads change them, so each
    // query here races with those threads.
    return {{"pgm", switcher_.ProgramName()}, {"mix", MixJson(switcher_)}, {"audio", host::AudioJson(mixer_)}};
  }
  // The device and output queries answer empty, which leaves only switcher and mixer state under
  // test.
  json::object Caps() override { return {}; }
  json::object Health() override { return {}; }
  json::object Meters() override { return host::Meters(mixer_); }
  // The scene documents are built against three fixed input names.
  json::array ScenesJson() override { return host::ScenesJson(*switcher_.Scenes(), {"In 1", "In 2", "In 3"}); }
  std::string ProgramName() override { return switcher_.ProgramName(); }
  std::string PreviewName() override { return switcher_.PreviewName(); }
  json::array InputsJson() override { return {}; }
  json::array AudioJson() override { return host::AudioJson(mixer_); }
  json::array MediaJson() override { return {}; }
  json::object OutputsStatus() override { return {}; }
  std::vector<capture::CaptureDeviceInfo> Cameras(bool) override { return {}; }
  std::vector<SlotDevice> CameraSlots() override { return {}; }
  std::vector<audio::AudioDeviceInfo> SoundDevices() override { return {}; }
  bool ScreenCaptureSupported() override { return false; }
  std::vector<capture::screen::CaptureTarget> CaptureTargets() override { return {}; }

 private:
  Switcher& switcher_;
  audio::Mixer& mixer_;
};

// One command for a client to send: its type and JSON text, where empty Data means the command
// goes without arguments.
struct Shot {
  std::string_view Type;
  std::string_view Data;
};

TEST(SwitcherCommandsThreadsTest, EightClientsAgainstTheRenderAndMixerThreads) {
  // The fake wraps a real Switcher reached through Real(); the stinger length of 0.4 is the point
  // where the player thread below wraps its playhead.
  auto target = std::make_shared<testing::FakeSwitcherTarget>();
  target->stinger_media = SwitcherTarget::StingerMedia{"/clips/s.mov", 0.4};
  Switcher& switcher = target->Real();
  // What the engine's program change does: a finished stinger take disarms.
  switcher.SubscribeProgramChanged([&](const std::string&, const std::string&) { target->SetStingerArmed(false); });

  // The vector keeps shared ownership of the sources so the mixer thread can keep writing to them
  // after they are added.
  audio::Mixer mixer;
  std::vector<std::shared_ptr<audio::testing::FakeAudioSource>> sources;
  for (const char* name : {"Tone", "Voice"}) {
    sources.push_back(std::make_shared<audio::testing::FakeAudioSource>(name));
    mixer.Add(sources.back());
  }

  SwitcherCommands switcher_commands(target);
  QueryCommands queries(std::make_shared<MixerQueryTarget>(switcher, mixer));

  std::atomic<bool> stop{false};
  // Advance's result is ignored; the yield lets the clients and other threads get turns on a busy
  // machine.
  std::thread render([&] {
    while (!stop) {
      (void)switcher.Advance();
      std::this_thread::yield();
    }
  });
  std::thread mixing([&] {
    // The buffer holds twice kMaxFrames floats.
    std::vector<float> out(audio::Mixer::kMaxFrames * 2);
    while (!stop) {
      // Each pass feeds every source 480 frames of a constant 0.1, mixes them, then collects
      // retired entries, so adds and removals made elsewhere are reaped on this thread.
      for (auto& source : sources) source->WriteDc(480, 0.1f);
      mixer.Process(out);
      mixer.CollectRetired();
    }
  });
  // The stinger player's playhead moves on its own.
  std::thread player([&] {
    while (!stop) {
      // The playhead steps by 0.01 and wraps to 0 once it reaches 0.4; only this thread writes
      // position, so the separate load and store cannot lose another writer's value.
      target->position = target->position.load() >= 0.4 ? 0.0 : target->position.load() + 0.01;
      // Ended turns true from 0.39 on, just before the wrap, so a stinger take can see its clip
      // end.
      target->ended = target->position.load() >= 0.39;
      std::this_thread::yield();
    }
  });

  // Valid commands are mixed with ones that must be refused (scene Z, kind bogus) and with the
  // read-only queries.
  const std::vector<Shot> shots{
      {"preview", R"({"scene":"A"})"},
      {"preview", R"({"scene":"B"})"},
      {"preview", R"({"scene":"C"})"},
      {"preview", R"({"scene":"Z"})"},
      {"take", ""},
      {"take", R"({"kind":"fade","ms":40})"},
      {"take", R"({"kind":"wipe","dir":"left","ms":20})"},
      {"take", R"({"kind":"stinger"})"},
      {"take", R"({"kind":"bogus"})"},
      {"tbar", R"({"pos":0.3})"},
      {"tbar", R"({"pos":0.7,"kind":"push"})"},
      {"tbarEnd", ""},
      {"tbarEnd", R"({"pos":0.2})"},
      {"stingerSet", R"({"cutMs":200})"},
      {"stingerSet", R"({"file":"/clips/s.mov","cutMs":100})"},
      {"stingerClear", ""},
      {"ping", ""},
      {"scenes", ""},
      {"state", ""},
      {"audio", ""},
      {"meters", ""},
  };
  // The only failure codes a client may get; any other failure, or a failure with no code, counts
  // as unexpected.
  const std::set<std::string> refusals{"scene_not_found", "transition_in_progress", "unsupported_transition"};
  std::atomic<int> unexpected{0};
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      // Seeding with c + 7 gives each client its own sequence, the same on every run.
      std::mt19937 rng(static_cast<unsigned>(c + 7));
      for (int i = 0; i < 400; ++i) {
        const Shot& shot = shots[rng() % shots.size()];
        const json::value data = shot.Data.empty() ? json::value(nullptr) : json::parse(shot.Data);
        const json::value* args = shot.Data.empty() ? nullptr : &data;
        // The five query types go to QueryCommands and everything else goes to SwitcherCommands.
        const bool query = shot.Type == "ping" || shot.Type == "scenes" || shot.Type == "state" ||
                           shot.Type == "audio" || shot.Type == "meters";
        const control::ApiResult result =
            query ? queries.Handle(shot.Type, args) : switcher_commands.Handle(shot.Type, args);
        // A missing code compares as the empty string, which is not in the set, so it is counted.
        if (!result.Ok && !refusals.count(result.Code.value_or(""))) ++unexpected;
        ++done;
      }
    });
  }
  for (auto& client : clients) client.join();
  // Leave no transition behind: drop a manual one and let an automatic one finish.
  while (switcher.InTransition()) {
    // The render thread still runs here, so Advance can finish an automatic take while this loop
    // waits.
    switcher.TBar(0);
    std::this_thread::yield();
  }
  // The mixer thread may not have had its turn on a busy machine yet.
  while (mixer.Blocks() < 10) std::this_thread::yield();
  // The threads see stop on their next loop check and exit, so the joins below return.
  stop = true;
  render.join();
  mixing.join();
  player.join();

  // Every one of the 8 × 400 calls returned a result instead of throwing.
  EXPECT_EQ(done.load(), 8 * 400);
  EXPECT_EQ(unexpected.load(), 0);
  const std::set<std::string> scenes{"A", "B", "C"};
  // Scene Z never exists, so program and preview must end on one of the three real scenes.
  EXPECT_TRUE(scenes.count(switcher.ProgramName()));
  EXPECT_TRUE(scenes.count(switcher.PreviewName()));
  // A position of -1 means no transition is left in progress.
  EXPECT_EQ(switcher.MixPosition(), -1);
}

}  // namespace
}  // namespace brenic::engine::host
