// Player and input lookups over a real start-up configuration: Camera 1, Camera 2, Media 1,
// Media 2, Replay, Stinger.
#include "host/scene_lookup.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/layouts.h"
#include "host/startup_setup.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

class SceneLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = BuildEngineSetup(ProgramOptions::Read(CommandLine(std::vector<std::string>{"--audio", "off"})));
    auto share = [](Scene s) { return std::make_shared<const Scene>(std::move(s)); };
    scenes_ = {share(Layouts::Full("Cam", 0)), share(Layouts::Split("Both", 3, 2)), share(Layouts::Full("Two", 3)),
               share(Scene{"Empty", "full", {}}), share(Layouts::Full("Far", 9)), share(Layouts::Full("Two", 2))};
  }
  void TearDown() override {
    for (auto& player : setup_->Players()) player->Dispose();
    setup_->Stinger()->Dispose();
    for (auto& source : setup_->VideoSources) source->Dispose();
  }
  std::string Found(const char* args_json) const {
    const json::value args = json::parse(args_json);
    const auto player = FindPlayer(*setup_, scenes_, &args);
    return player ? player->Name() : "(none)";
  }
  std::unique_ptr<EngineSetup> setup_;
  SceneList scenes_;
};

TEST_F(SceneLookupTest, FindPlayer) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"player":"Media 2"})", "Media 2"},
      {R"({"player":"Replay"})", "Replay"},
      {R"({"player":"Stinger"})", "(none)"},         // not one of the players
      {R"({"player":"Two","input":"Media 1"})", "Media 2"},  // "player" first; no player "Two": its scene
      {R"({"player":5,"input":"Media 1"})", "Media 1"},      // a number is no name
      {R"({"scene":"Both"})", "Media 2"},            // the first layer's input
      {R"({"scene":"Cam"})", "(none)"},              // a camera's scene
      {R"({"scene":"Empty"})", "(none)"},
      {R"({"scene":"nosuch","index":1})", "(none)"},  // a name wins over the index
      {R"({"index":1.9})", "Media 1"},
      {R"({"index":2})", "Media 2"},
      {R"({"index":2.9})", "Media 2"},               // truncated before the range test
      {R"({"index":3})", "(none)"},                  // the replay is not counted
      {R"({"index":0.5})", "(none)"},
      {R"({"index":"1"})", "(none)"},
      {R"([1])", "(none)"},
  };
  for (const auto& [args, name] : cases) EXPECT_EQ(Found(args), name) << args;
  EXPECT_EQ(FindPlayer(*setup_, scenes_, nullptr), nullptr);
}

TEST_F(SceneLookupTest, SceneUsesAndResolveInput) {
  const auto& media2 = *setup_->MediaPlayers[1];
  EXPECT_TRUE(SceneUses(*setup_, scenes_, "Both", media2));
  EXPECT_TRUE(SceneUses(*setup_, scenes_, "Two", media2));  // the first "Two"
  EXPECT_FALSE(SceneUses(*setup_, scenes_, "Two", *setup_->MediaPlayers[0]));
  EXPECT_FALSE(SceneUses(*setup_, scenes_, "nosuch", media2));
  EXPECT_EQ(PlayerInput(*setup_, *setup_->Stinger()), 5);

  const std::vector<std::string> names{"Camera 1", "Camera 2", "Media 1", "Media 2", "Replay", "Stinger"};
  EXPECT_EQ(ResolveInput(names, scenes_, "Media 1", "Cam"), 2);
  EXPECT_EQ(ResolveInput(names, scenes_, "nosuch", "Cam"), -1);  // the scene is not consulted
  EXPECT_EQ(ResolveInput(names, scenes_, std::nullopt, "Both"), 3);
  EXPECT_EQ(ResolveInput(names, scenes_, std::nullopt, "Far"), -1);
  EXPECT_EQ(ResolveInput(names, scenes_, std::nullopt, "Empty"), -1);
  EXPECT_EQ(ResolveInput(names, scenes_, std::nullopt, std::nullopt), -1);
}

}  // namespace
}  // namespace brenic::engine::host
