// Commands from several threads against a render loop. Bounded by iteration counts; run under
// ThreadSanitizer and AddressSanitizer, which catch races and scenes freed under a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/layouts.h"
#include "core/switcher.h"

namespace brenic::engine {
namespace {

TEST(SwitcherConcurrencyTest, CommandsRaceTheRenderLoop) {
  // Each name always shows the same input, so a frame can be checked against its scene's name.
  const std::map<std::string, int32_t> inputs{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}, {"Z", 9}};
  const auto scene = [&](const std::string& name) {
    return std::make_shared<const Scene>(Layouts::Full(name, inputs.at(name)));
  };
  // Built from initializer lists, so capacity equals size: an index past the end reads a redzone.
  const std::vector<SceneList> lists{
      SceneList{scene("A"), scene("B"), scene("C"), scene("D")},
      SceneList{scene("C"), scene("A")},
      SceneList{scene("Z")},
  };

  Switcher switcher(lists[0], {60, 1});
  std::atomic<int> events{0};
  switcher.SubscribeProgramChanged([&](const std::string& pgm, const std::string& pvw) {
    EXPECT_TRUE(inputs.count(pgm) && inputs.count(pvw));
    switcher.ProgramName();  // calling back from the event must not deadlock
    events.fetch_add(1, std::memory_order_relaxed);
  });
  const auto known = [&](const std::string& name) { return inputs.count(name) == 1; };
  const auto check_scene = [&](const ScenePtr& s) {
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(known(s->Name)) << s->Name;
    ASSERT_EQ(s->Layers.size(), 1u);
    EXPECT_EQ(s->Layers[0].Input, inputs.at(s->Name));
  };

  constexpr int kTicks = 4000;
  constexpr int kCommands = 800;
  std::atomic<float> stinger_report{0};
  std::latch start(5);  // all five threads begin together, so their calls interleave

  std::thread render([&] {
    start.arrive_and_wait();
    SwitcherFrame previous = switcher.Advance();
    for (int i = 0; i < kTicks; ++i) {
      const SwitcherFrame frame = switcher.Advance();
      check_scene(frame.Program);
      check_scene(frame.Preview);
      EXPECT_TRUE(frame.Mix == -1 || (frame.Mix >= 0 && frame.Mix <= 1)) << frame.Mix;
      // The previous frame's scenes outlive any ReplaceScenes since.
      check_scene(previous.Program);
      check_scene(previous.Preview);
      previous = frame;
    }
  });
  std::vector<std::thread> commands;
  commands.emplace_back([&] {
    start.arrive_and_wait();
    const TransitionSpec specs[] = {TransitionSpec::CutSpec(), TransitionSpec::FadeSpec(),
                                    *TransitionSpec::Parse("wipe_left"), *TransitionSpec::Parse("stinger")};
    for (int i = 0; i < kCommands; ++i, std::this_thread::yield()) {
      const TransitionSpec& spec = specs[i % 4];
      if (spec.Kind == TransitionKind::Stinger) {
        switcher.Take(spec, 50, [&] { return stinger_report.load(std::memory_order_relaxed); });
      } else {
        switcher.Take(spec, 20 + i % 40);
      }
      stinger_report.store(static_cast<float>(i % 5) / 4, std::memory_order_relaxed);
      EXPECT_TRUE(known(switcher.ProgramName()));
    }
  });
  commands.emplace_back([&] {
    start.arrive_and_wait();
    const float positions[] = {0.3f, 0.7f, 0, 1, 0.5f};
    for (int i = 0; i < kCommands; ++i, std::this_thread::yield()) {
      switcher.TBar(positions[i % 5]);
      const float mix = switcher.MixPosition();
      EXPECT_TRUE(mix == -1 || (mix >= 0 && mix <= 1)) << mix;
    }
  });
  commands.emplace_back([&] {
    start.arrive_and_wait();
    const char* names[] = {"A", "B", "C", "D", "Z", "missing"};
    for (int i = 0; i < kCommands; ++i, std::this_thread::yield()) {
      switcher.SetPreview(names[i % 6]);
      switcher.SetManualStyle(i % 2 ? TransitionSpec::FadeSpec() : *TransitionSpec::Parse("push_up"));
      EXPECT_TRUE(known(switcher.PreviewName()));
      switcher.CurrentStyle();
    }
  });
  commands.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kCommands; ++i, std::this_thread::yield()) {
      // Replacing drops any transition: do it now and then so takes and T-bar moves complete too.
      if (i % 16 == 0) switcher.ReplaceScenes(lists[(i / 16) % lists.size()]);
      const auto current = switcher.Scenes();
      EXPECT_FALSE(current->empty());
      switcher.Find("A");
      switcher.InTransition();
    }
  });
  for (std::thread& t : commands) t.join();
  render.join();

  // Quiet now: both indices name scenes of the current list.
  EXPECT_GE(switcher.Find(switcher.ProgramName()), 0);
  EXPECT_GE(switcher.Find(switcher.PreviewName()), 0);
  switcher.ReplaceScenes(lists[0]);
  switcher.TBar(0);
  const int before = events.load();
  ASSERT_EQ(switcher.Take(TransitionSpec::CutSpec(), 0), std::nullopt);
  switcher.Advance();
  EXPECT_EQ(events.load(), before + 1);
}

}  // namespace
}  // namespace brenic::engine
