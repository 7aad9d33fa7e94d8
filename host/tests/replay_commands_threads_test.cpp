#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/commands/replay_commands.h"
#include "host/tests/fake_replay_target.h"
#include "output/encoder/tests/temp_dir.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

control::ApiResult Send(ReplayCommands& commands, const std::string& type, const json::value& data) {
  return commands.Handle(type, &data);
}

// Clients firing clips, marks of one name, settings and state reads at once while the buffer fills:
// every answer is a success or a save refused for a file still being written, and one mark of
// that name remains.
TEST(ReplayCommandsThreadsTest, ConcurrentClipsMarksAndSettings) {
  output::TempDir dir;
  auto target = std::make_shared<FakeReplayTarget>();
  target->marks_dir = dir / "Replays";
  ReplayCommands commands(target);
  ASSERT_TRUE(Send(commands, "replaySet", json::object{{"on", true}}).Ok);
  target->Feed(6);

  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done) target->Feed(0.5);
  });
  std::atomic<int> unexpected{0};
  std::mutex seen_mu;
  std::string seen;
  const auto check = [&](const control::ApiResult& r) {
    if (r.Ok || r.Code == "disk_error") return;
    ++unexpected;
    std::lock_guard lock(seen_mu);
    seen += r.Code.value_or("") + " " + r.Message.value_or("") + "; ";
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) check(Send(commands, "replay", json::object{{"take", false}, {"seconds", 2}}));
    });
  }
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) check(Send(commands, "mark", json::object{{"name", "same"}, {"seconds", 2}}));
    });
  }
  clients.emplace_back([&] {
    for (int i = 0; i < 25; ++i) check(Send(commands, "replaySet", json::object{{"seconds", 10 + i}}));
  });
  clients.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      const auto section = commands.Section("replay");
      if (!section || !section->as_object().contains("marks")) ++unexpected;
    }
  });
  for (auto& c : clients) c.join();
  done = true;
  feeder.join();
  EXPECT_EQ(unexpected.load(), 0) << seen;
  const auto marks = commands.Marks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].Id, "same");
}

// The clip's end (through the executor) and "replayStop" race to return: exactly one return.
TEST(ReplayCommandsThreadsTest, OneReturnWhenTheEndAndReplayStopRace) {
  output::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    auto target = std::make_shared<FakeReplayTarget>();
    target->marks_dir = dir / "Replays";
    ReplayCommands commands(target);
    ASSERT_TRUE(Send(commands, "replaySet", json::object{{"on", true}}).Ok);
    target->Feed(6);
    ASSERT_TRUE(Send(commands, "replay", json::object{}).Ok);
    ASSERT_EQ(target->Program(), "Replay");
    std::thread end([&] {
      target->ended();
      target->RunPosted();
    });
    std::thread stop([&] { EXPECT_TRUE(Send(commands, "replayStop", json::object{}).Ok); });
    end.join();
    stop.join();
    int takes = 0;
    for (const auto& call : target->Calls()) takes += call.rfind("Take ", 0) == 0;
    EXPECT_EQ(takes, 2) << "round " << round;  // to the replay and back, once
    EXPECT_EQ(target->Program(), "Camera 1");
  }
}

// The return asked for during the take towards the replay (the clip's end and "replayStop" at once)
// races the take's landing and the program change it brings: exactly one return, after the landing.
TEST(ReplayCommandsThreadsTest, OneReturnWhenTheAskRacesTheTakesLanding) {
  output::TempDir dir;
  for (int round = 0; round < 50; ++round) {
    auto target = std::make_shared<FakeReplayTarget>();
    target->marks_dir = dir / "Replays";
    ReplayCommands commands(target);
    ASSERT_TRUE(Send(commands, "replaySet", json::object{{"on", true}}).Ok);
    target->Feed(6);
    target->takes_run = true;
    ASSERT_TRUE(Send(commands, "replay", json::object{}).Ok);
    ASSERT_TRUE(target->InTransition());
    {
      std::lock_guard lock(target->mu);
      target->takes_run = false;  // the return's own take lands at once
    }
    std::thread end([&] {
      target->ended();
      target->RunPosted();
    });
    std::thread stop([&] { EXPECT_TRUE(Send(commands, "replayStop", json::object{}).Ok); });
    std::thread land([&] {
      target->FinishTake();
      target->RunPosted();
    });
    end.join();
    stop.join();
    land.join();
    target->RunPosted();  // whatever was posted last
    int takes = 0;
    for (const auto& call : target->Calls()) takes += call.rfind("Take ", 0) == 0;
    EXPECT_EQ(takes, 2) << "round " << round;  // to the replay and back, once
    EXPECT_EQ(target->Program(), "Camera 1") << "round " << round;
  }
}

}  // namespace
}  // namespace brenic::engine::host
