// The replay family inside the live engine on the software GPU device with libx264: the buffer fills
// from the real shared encoder, an instant clip goes on air through the engine's own "take", and
// once the real player reaches the clip's end the program returns to the scene before it.
#include <glob.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/transition.h"
#include "host/engine_setup.h"
#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/scene_lookup.h"
#include "host/startup_setup.h"
#include "host/tests/engine/engine_test_util.h"
#include "media/media_player.h"
#include "output/manager/output_manager.h"
#include "platform/json/json_writer.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using test_engine::WaitFor;

// "take" as a cut that puts the players of the incoming scene on air; records what it was asked.
class CutTake final : public CommandHandler {
 public:
  explicit CutTake(LiveEngine& engine) : engine_(engine) {}

  control::ApiResult Handle(std::string_view type, const json::value* data) override {
    if (type != "take") return control::ApiResult::Fail("unknown_type", std::string(type));
    {
      std::lock_guard lock(mu_);
      asked_.push_back(platform::ToJson(*data));
    }
    const std::string incoming = engine_.Switcher().PreviewName();
    if (const auto code = engine_.Switcher().Take(TransitionSpec::CutSpec(), 0))
      return control::ApiResult::Fail(std::string(*code));
    const auto scenes = engine_.Switcher().Scenes();
    for (const auto& player : engine_.Setup().Players())
      if (SceneUses(engine_.Setup(), *scenes, incoming, *player)) player->OnAir(true);
    return control::ApiResult::Success();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  LiveEngine& engine_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

size_t ReplayFolders() {
  const char* tmp = getenv("TMPDIR");
  const std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/brenic-replay-" + std::to_string(getpid()) + "-*";
  glob_t found{};
  const size_t n = ::glob(pattern.c_str(), 0, nullptr, &found) == 0 ? found.gl_pathc : 0;
  globfree(&found);
  return n;
}

TEST(ReplayEngineTest, ATakenClipReturnsToTheEarlierSceneWhenItEnds) {
  render::testing::KeepDriverLoaded();
  ProgramOptions options;
  options.Width = 320;
  options.Height = 180;
  options.Inputs = 2;
  options.Stinger = false;
  options.Warp = true;
  LiveEngine engine(BuildEngineSetup(options));
  auto take = std::make_unique<CutTake>(engine);
  CutTake* takes = take.get();
  engine.SetHandler(CommandFamily::Switcher, std::move(take));
  engine.Start();

  const json::value on = json::object{{"on", true}, {"seconds", 10}};
  const auto set = engine.Handle("replaySet", &on);
  ASSERT_TRUE(set.Ok) << set.Code.value_or("") << " " << set.Message.value_or("");
  ASSERT_TRUE(WaitFor([&] { return engine.Outputs().Replay()->Available() >= 4; }, std::chrono::seconds(180)));

  const std::string before = engine.Switcher().ProgramName();
  const json::value clip = json::object{{"seconds", 2}};
  const auto replay = engine.Handle("replay", &clip);
  ASSERT_TRUE(replay.Ok) << replay.Code.value_or("") << " " << replay.Message.value_or("");
  EXPECT_EQ(replay.Data->at("scene"), "Replay");
  // The cut lands on the next render tick.
  ASSERT_TRUE(WaitFor([&] { return engine.Switcher().ProgramName() == "Replay"; }));
  EXPECT_EQ(engine.State().at("replay").at("scene"), "Replay");
  EXPECT_EQ(ReplayFolders(), 1u);
  // The clip plays on air, ends, and the return runs on the engine executor.
  ASSERT_TRUE(WaitFor([&] { return engine.Switcher().ProgramName() == before; }, std::chrono::seconds(120)));
  EXPECT_EQ(takes->Asked(), (std::vector<std::string>{R"({"kind":"fade","ms":500})", R"({"kind":"fade","ms":500})"}));

  engine.Stop();
  EXPECT_EQ(ReplayFolders(), 0u);
}

}  // namespace
}  // namespace brenic::engine::host
