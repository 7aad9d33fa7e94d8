// The start-up configuration from option sets: which inputs and sound sources exist, in which
// order, with which options. Sources are constructed, never started.
#include <gtest/gtest.h>

#include <stdexcept>

#include "audio/synthetic_audio_source.h"
#include "capture/synthetic_video_source.h"
#include "host/startup_setup.h"

namespace brenic::engine::host {
namespace {

// Disposes every part of a setup at the end of a test (players own threads).
struct SetupHolder {
  // Owns the setup; the destructor disposes its parts so player threads end before the test
  // returns.
  std::unique_ptr<EngineSetup> setup;
  explicit SetupHolder(std::unique_ptr<EngineSetup> s) : setup(std::move(s)) {}
  // Disposes the players, then the stinger, which Players() does not include, then every video and
  // audio source.
  ~SetupHolder() {
    for (auto& player : setup->Players()) player->Dispose();
    if (setup->Stinger()) setup->Stinger()->Dispose();
    for (auto& source : setup->VideoSources) source->Dispose();
    for (auto& source : setup->AudioSources) source->Dispose();
  }
  // Lets a test write setup->Width while the holder keeps ownership.
  EngineSetup* operator->() const { return setup.get(); }
};

// Reads the args as a command line into program options and builds the setup from them; the holder
// disposes it when the test's copy goes out of scope.
SetupHolder Build(std::vector<std::string> args) {
  return SetupHolder(BuildEngineSetup(ProgramOptions::Read(CommandLine(std::move(args)))));
}

// Joins name and kind, such as "Camera 1/synthetic", so one comparison checks both and their
// order.
std::vector<std::string> VideoNames(const EngineSetup& setup) {
  std::vector<std::string> names;
  for (const auto& source : setup.VideoSources) names.push_back(source->Name() + "/" + source->Kind());
  return names;
}

std::vector<std::string> AudioNames(const EngineSetup& setup) {
  std::vector<std::string> names;
  for (const auto& source : setup.AudioSources) names.push_back(source->Name());
  return names;
}

using Names = std::vector<std::string>;
// The default players in video order; kPlayerSound lists the same players as sound sources in that
// order, ahead of any configured sound.
const Names kPlayers{"Media 1/media", "Media 2/media", "Replay/media", "Stinger/media"};
const Names kPlayerSound{"Media 1", "Media 2", "Replay", "Stinger"};

Names Join(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Video lists inputs first and then media players, replay and stinger; audio lists the players'
// sound and then the configured sources. "--media 1 --stinger 0" keeps Media 1 and Replay only, in
// both lists. "off", "Tone" and "none" for "--audio" each leave only the players' sound, and
// negative counts give no sources.
TEST(StartupSetupTest, InputsAndSoundInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    Names video;
    Names audio;
  };
  const Names tone{"Tone 1k", "Noise 44k1"};
  const Case cases[] = {
      {{}, Join({"Camera 1/synthetic", "Camera 2/synthetic"}, kPlayers), Join(kPlayerSound, tone)},
      // The webcam is input 1 and counts among "--inputs".
      {{"--webcam", "0", "--inputs", "1"}, Join({"Webcam/webcam"}, kPlayers), Join(kPlayerSound, tone)},
      {{"--webcam", "3", "--inputs", "3"}, Join({"Webcam/webcam", "Camera 2/synthetic", "Camera 3/synthetic"}, kPlayers),
       Join(kPlayerSound, tone)},
      // Slots replace the synthetic inputs whatever "--inputs" and "--preset" say.
      {{"--slots", "3", "--inputs", "9", "--preset", "x"},
       Join({"Camera 1/empty", "Camera 2/empty", "Camera 3/empty"}, kPlayers), Join(kPlayerSound, tone)},
      {{"--inputs", "3", "--preset", "WEBCAM-720P30-NV12", "--media", "1", "--stinger", "0"},
       {"Camera 1/synthetic", "Camera 2/synthetic", "Camera 3/synthetic", "Media 1/media", "Replay/media"},
       {"Media 1", "Replay", "Tone 1k", "Noise 44k1"}},
      {{"--audio", "off", "--replay", "no"}, Join({"Camera 1/synthetic", "Camera 2/synthetic"}, kPlayers), kPlayerSound},
      {{"--audio", "Tone"}, Join({"Camera 1/synthetic", "Camera 2/synthetic"}, kPlayers), kPlayerSound},
      // The default capture device and the default output's monitor (opened only at start).
      {{"--audio", "mic"}, Join({"Camera 1/synthetic", "Camera 2/synthetic"}, kPlayers), Join(kPlayerSound, {"Mic"})},
      {{"--audio", "loopback"}, Join({"Camera 1/synthetic", "Camera 2/synthetic"}, kPlayers),
       Join(kPlayerSound, {"PC sound"})},
      {{"--audio", "mic+loopback"}, Join({"Camera 1/synthetic", "Camera 2/synthetic"}, kPlayers),
       Join(kPlayerSound, {"Mic", "PC sound"})},
      {{"--inputs", "0", "--media", "0", "--replay", "0", "--stinger", "0"}, {}, tone},
      {{"--inputs", "-4", "--media", "-1", "--replay", "0", "--stinger", "0", "--audio", "none"}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto setup = Build(c.args);
    // Every non-default case has at least two arguments, so args[1] exists whenever it is read.
    const std::string label = c.args.empty() ? "(defaults)" : c.args[0] + " " + c.args[1];
    EXPECT_EQ(VideoNames(*setup.setup), c.video) << label;
    EXPECT_EQ(AudioNames(*setup.setup), c.audio) << label;
  }
}

// Each synthetic input i gets seed 100 + i and variant i, 1 ms jitter and an NV12 BT.709 format at
// the canvas size and rate. The last audio source is the noise: 44100 Hz, 150 ppm, -30 dB white
// noise with seed 7. The stinger neither auto-plays nor auto-pauses, while the first ordinary
// player auto-plays.
TEST(StartupSetupTest, CanvasTitlesAndSourceOptions) {
  const auto setup = Build({"--width", "640", "--height", "360", "--fps", "25", "--profile", "ultra", "--warp",
                            "--title2", "Second", "--inputs", "3"});
  EXPECT_EQ(setup->Width, 640);
  EXPECT_EQ(setup->Height, 360);
  EXPECT_EQ(setup->Fps, (Rational{25, 1}));
  EXPECT_EQ(setup->PreviewDivisor, 1);
  EXPECT_TRUE(setup->Warp);
  EXPECT_FALSE(setup->Title1);
  EXPECT_EQ(setup->Title2, "Second");
  for (int i = 0; i < 3; ++i) {
    const auto* source = dynamic_cast<const capture::SyntheticVideoSource*>(setup->VideoSources[i].get());
    ASSERT_NE(source, nullptr);
    const capture::SyntheticOptions& o = source->Options();
    EXPECT_EQ(o.Seed, i + 100);
    EXPECT_EQ(o.Variant, i);
    EXPECT_EQ(o.JitterMs, 1.0);
    EXPECT_EQ(o.Format(), (VideoFormat{640, 360, PixelFormat::Nv12, Rational{25, 1}, ColorMatrix::Bt709, false}));
  }
  const auto* noise = dynamic_cast<const audio::SyntheticAudioSource*>(setup->AudioSources.back().get());
  ASSERT_NE(noise, nullptr);
  EXPECT_EQ(noise->Name(), "Noise 44k1");
  EXPECT_EQ(noise->Options().SampleRate, 44100);
  EXPECT_EQ(noise->Options().ClockPpm, 150);
  EXPECT_EQ(noise->Options().LevelDb, -30);
  EXPECT_EQ(noise->Options().Signal, audio::SyntheticSignal::WhiteNoise);
  EXPECT_EQ(noise->Options().Seed, 7u);
  EXPECT_FALSE(setup->Stinger()->AutoPlay());
  EXPECT_FALSE(setup->Stinger()->AutoPause());
  EXPECT_TRUE(setup->Players().front()->AutoPlay());
}

// The preset gives the size and the 30000/1001 rate, yet the second input still gets seed 101 and
// variant 1, the same as without a preset.
TEST(StartupSetupTest, PresetInputsKeepThePresetButTakeTheirSeed) {
  const auto setup = Build({"--inputs", "2", "--preset", "hdmi-1080p29.97-nv12", "--media", "0"});
  const auto* second = dynamic_cast<const capture::SyntheticVideoSource*>(setup->VideoSources[1].get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Options().Fps, (Rational{30000, 1001}));
  EXPECT_EQ(second->Options().Width, 1920);
  EXPECT_EQ(second->Options().Seed, 101);
  EXPECT_EQ(second->Options().Variant, 1);
}

// Builds a setup by hand on a 320 by 180 canvas.
TEST(StartupSetupTest, BuildersOnTheirOwn) {
  SetupHolder holder(std::make_unique<EngineSetup>());
  EngineSetup& setup = *holder.setup;
  setup.Width = 320;
  setup.Height = 180;
  // An unknown preset is looked up only when an input is made.
  EXPECT_NO_THROW(setup.AddSynthetic(0, PixelFormat::Nv12, "nosuch", std::nullopt));
  try {
    setup.AddSynthetic(1, PixelFormat::Nv12, "nosuch", std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown preset nosuch");
  }
  setup.AddSynthetic(1, PixelFormat::Bgra, std::nullopt, Rational{50, 1});
  // Adding the replay and the stinger twice each still yields one of each, and the video order
  // follows the calls.
  setup.AddReplay().AddReplay().AddStinger().AddStinger().AddMediaPlayers(1);
  EXPECT_EQ(VideoNames(setup), (Names{"Camera 1/synthetic", "Replay/media", "Stinger/media", "Media 1/media"}));
  const auto players = setup.Players();
  ASSERT_EQ(players.size(), 2u);  // the ordinary players, then the replay; never the stinger
  EXPECT_EQ(players[0]->Name(), "Media 1");
  EXPECT_EQ(players[1]->Name(), "Replay");
  EXPECT_EQ(setup.VideoSources[0]->Format().Pixel, PixelFormat::Bgra);
  EXPECT_EQ(setup.VideoSources[0]->Format().Fps, (Rational{50, 1}));
  // The slot's number follows the four video sources already present, giving "Camera 5"; an empty
  // slot takes the canvas size, NV12 and 30 fps.
  setup.AddCameraSlots(1);
  EXPECT_EQ(setup.VideoSources.back()->Name(), "Camera 5");
  EXPECT_EQ(setup.VideoSources.back()->Format(),
            (VideoFormat{320, 180, PixelFormat::Nv12, Rational{30, 1}, ColorMatrix::Bt709, false}));
}

}  // namespace
}  // namespace brenic::engine::host
