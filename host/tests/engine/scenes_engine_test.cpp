// The scene commands against the real engine on the software GPU device: a media player shown
// only by a picture-in-picture goes on and off air with it (also across a program change), a
// removed scene takes its picture-in-picture off air, the tally counts the picture-in-picture, and
// a snapshot lands as a PNG of the canvas size with its event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/transition.h"
#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "host/tests/engine/engine_test_util.h"
#include "media/media_state.h"
#include "media/tests/media_fixture.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using test_engine::WaitFor;

std::unique_ptr<EngineSetup> MediaSetup() {
  render::testing::KeepDriverLoaded();
  ProgramOptions options;
  options.Width = 320;
  options.Height = 180;
  options.Inputs = 2;
  options.Media = 1;
  options.Replay = false;
  options.Stinger = false;
  options.Warp = true;
  return BuildEngineSetup(options);
}

control::ApiResult Command(LiveEngine& engine, std::string_view type, const json::object& data) {
  const json::value args = data;
  return engine.Handle(type, &args);
}

bool TallyShows(LiveEngine& engine, const std::string& input) {
  const json::object state = engine.State();
  for (const auto& name : state.at("tally").at("pgm").as_array())
    if (name.as_string() == input) return true;
  return false;
}

TEST(ScenesEngineTest, APictureInPictureTakesItsPlayerOnAndOffAir) {
  LiveEngine engine(MediaSetup());
  std::atomic<int> program_changes{0};
  auto subscription = engine.SubscribeStateChanged([&](const std::vector<std::string>& keys) {
    if (keys == std::vector<std::string>{"pgm", "pvw", "mix", "tally"}) ++program_changes;
  });
  engine.Start();
  const auto& player = engine.Setup().MediaPlayers.at(0);
  ASSERT_EQ(player->Load(media::test_media::AvMp4(6), false, true, 0, std::nullopt, 0), std::nullopt);
  ASSERT_NE(player->State(), media::MediaState::Playing);

  ASSERT_TRUE(Command(engine, "pip", {{"slot", 2}, {"scene", "Media 1"}}).Ok);
  EXPECT_TRUE(WaitFor([&] { return player->State() == media::MediaState::Playing; }));
  EXPECT_TRUE(TallyShows(engine, "Media 1"));
  EXPECT_EQ(engine.State().at("pips").at(1).at("on"), json::value(true));

  // A program change leaves a player on air that a picture-in-picture still shows. Program changes
  // are handled in order: once the second is announced, the first has been handled.
  for (const char* next : {"Camera 2", "Camera 1"}) {
    ASSERT_EQ(engine.Switcher().SetPreview(next), std::nullopt);
    ASSERT_EQ(engine.Switcher().Take(TransitionSpec::CutSpec(), 0), std::nullopt);
    ASSERT_TRUE(WaitFor([&] { return engine.Switcher().ProgramName() == next; }));
  }
  ASSERT_TRUE(WaitFor([&] { return program_changes.load() >= 2; }));
  EXPECT_EQ(player->State(), media::MediaState::Playing);

  ASSERT_TRUE(Command(engine, "pip", {{"slot", 2}, {"on", false}}).Ok);
  EXPECT_TRUE(WaitFor([&] { return player->State() != media::MediaState::Playing; }));
  EXPECT_FALSE(TallyShows(engine, "Media 1"));

  // Removing the scene a slot shows takes the slot off air.
  ASSERT_TRUE(Command(engine, "pip", {{"slot", 2}, {"on", true}}).Ok);
  EXPECT_TRUE(WaitFor([&] { return player->State() == media::MediaState::Playing; }));
  ASSERT_TRUE(Command(engine, "sceneRemove", {{"scene", "Media 1"}}).Ok);
  EXPECT_TRUE(WaitFor([&] { return player->State() != media::MediaState::Playing; }));
  const json::object state = engine.State();
  const json::value& pip = state.at("pips").at(1);
  EXPECT_EQ(pip.at("on"), json::value(false));
  EXPECT_TRUE(pip.at("scene").is_null());
  engine.Stop();
}

TEST(ScenesEngineTest, ASnapshotIsSavedWithItsEvent) {
  const auto folder = std::filesystem::temp_directory_path() / ("brenic-snap-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  LiveEngine engine(MediaSetup());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::object> events;
  auto subscription = engine.SubscribeEventRaised([&](std::string_view type, const json::object& data) {
    if (type != "snapshot") return;
    std::lock_guard lock(mu);
    events.push_back(data);
    cv.notify_all();
  });
  engine.Start();
  const auto r = Command(engine, "snapshot", {{"dir", (folder / "new").string()}, {"name", "still"}});
  ASSERT_TRUE(r.Ok) << r.Code.value_or("") << " " << r.Message.value_or("");
  const std::string file = (folder / "new" / "still.png").string();
  EXPECT_EQ(r.Data->at("file").as_string(), file);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0], json::object({{"file", file}}));
  }
  std::ifstream png(file, std::ios::binary);
  char head[24] = {};
  png.read(head, sizeof head);
  ASSERT_TRUE(png.good());
  EXPECT_EQ(std::string(head + 12, 4), "IHDR");
  const auto be32 = [&](int at) {
    const auto* b = reinterpret_cast<const unsigned char*>(head + at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 180u);
  engine.Stop();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brenic::engine::host
