// The start-up scene list over real start-up configurations (players own threads).
#include "host/default_scenes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/startup_setup.h"

namespace brenic::engine::host {
namespace {

// Each case's players own threads, so every player, the stinger when there is one, and every video
// and audio source is disposed before the setup is dropped.
void DisposeAll(EngineSetup& setup) {
  for (auto& player : setup.Players()) player->Dispose();
  if (setup.Stinger()) setup.Stinger()->Dispose();
  for (auto& source : setup.VideoSources) source->Dispose();
  for (auto& source : setup.AudioSources) source->Dispose();
}

// "name:inputs" per scene.
std::vector<std::string> Describe(const SceneList& scenes) {
  // The input indices are joined with no separator, so a picture-in-picture over inputs 0 and 1
  // reads "PiP Camera 1 + Camera 2:01".
  std::vector<std::string> out;
  for (const auto& scene : scenes) {
    std::string text = scene->Name + ":";
    for (const int32_t input : scene->Inputs()) text += std::to_string(input);
    out.push_back(text);
  }
  return out;
}

// Each case reads the options, builds a real start-up setup and compares the described scene list;
// a case with no scenes expects DefaultScenes to throw instead.
TEST(DefaultScenesTest, FromOptionSets) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> scenes;  // empty: "at least one video input"
  };
  const Case cases[] = {
      {{"--inputs", "1"}, {"Camera 1:0", "Media 1:1", "Media 2:2", "Replay:3"}},
      {{},
       {"Camera 1:0", "Camera 2:1", "PiP Camera 1 + Camera 2:01", "Split Camera 1 | Camera 2:01", "Media 1:2",
        "Media 2:3", "Replay:4"}},
      {{"--inputs", "4", "--media", "0", "--replay", "0", "--stinger", "0"},
       {"Camera 1:0", "Camera 2:1", "Camera 3:2", "Camera 4:3", "PiP Camera 1 + Camera 2:01",
        "Split Camera 1 | Camera 2:01", "Grid 4:0123"}},
      // Players only: the default layouts over the ordinary players; no scene for the stinger.
      {{"--inputs", "0"}, {"Media 1:0", "Media 2:1", "PiP Media 1 + Media 2:01", "Split Media 1 | Media 2:01", "Replay:2"}},
      {{"--inputs", "0", "--media", "0"}, {"Replay:0"}},
      {{"--inputs", "0", "--media", "0", "--replay", "0"}, {}},
      {{"--inputs", "0", "--media", "0", "--replay", "0", "--stinger", "0"}, {}},
  };
  for (const auto& c : cases) {
    auto setup = BuildEngineSetup(ProgramOptions::Read(CommandLine(c.args)));
    // Only the first two arguments label a case, so every case with arguments must have at least
    // two.
    const std::string label = c.args.empty() ? "(defaults)" : c.args[0] + " " + c.args[1] + " ...";
    if (c.scenes.empty()) {
      try {
        DefaultScenes(*setup);
        // Reached only when DefaultScenes returned instead of throwing.
        ADD_FAILURE() << label << ": no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "at least one video input") << label;
      }
    } else {
      EXPECT_EQ(Describe(DefaultScenes(*setup)), c.scenes) << label;
    }
    // Disposed on both branches so that one case's player threads have ended before the next case
    // builds its own.
    DisposeAll(*setup);
  }
}

TEST(DefaultScenesTest, LayersPointAtTheInputsRealPositions) {
  EngineSetup setup;
  setup.Width = 320;
  setup.Height = 180;
  // The media player is added first and takes position 0, so the two cameras sit at 1 and 2 and
  // the replay at 3; the expected scenes name those positions even though the camera scenes are
  // listed first.
  setup.AddMediaPlayers(1).AddSynthetic(2, PixelFormat::Nv12, std::nullopt, std::nullopt).AddReplay();
  EXPECT_EQ(Describe(DefaultScenes(setup)),
            (std::vector<std::string>{"Camera 2:1", "Camera 3:2", "PiP Camera 2 + Camera 3:12",
                                      "Split Camera 2 | Camera 3:12", "Media 1:0", "Replay:3"}));
  DisposeAll(setup);
}

}  // namespace
}  // namespace brenic::engine::host
