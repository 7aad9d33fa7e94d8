// The sound sections against a real mixer with real synthetic sources.
#include "host/audio_documents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/synthetic_audio_source.h"
#include "audio/wasapi_source.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Returns keys in object order, so the tests can check the order of keys and not just which keys
// are present.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// A synthetic source at level_db (-18 dB unless given) that beeps once a second.
std::shared_ptr<audio::SyntheticAudioSource> Tone(const std::string& name, double level_db = -18) {
  audio::SyntheticAudioOptions options;
  options.LevelDb = level_db;
  options.BeepEverySeconds = 1;
  return std::make_shared<audio::SyntheticAudioSource>(name, options);
}

TEST(AudioDocumentsTest, ChannelKeysAndValues) {
  audio::Mixer mixer;
  // Channels are listed in the order they were added, so Voice is list[0] and Music is list[1].
  auto voice = mixer.Add(Tone("Voice"));
  auto music = mixer.Add(Tone("Music"));
  voice->SetFaderDb(-6.25);
  voice->SetMuted(true);
  voice->SetSyncMs(40);
  voice->SetMonitoring(audio::MonitorMode::Only);
  music->SetDuckUnder(voice);
  music->SetDuckDb(-12);

  // One object per channel in mixer order; the key list below also fixes the order in which the
  // keys are written.
  const json::array list = AudioJson(mixer);
  ASSERT_EQ(list.size(), 2u);
  const json::object& first = list[0].as_object();
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"name", "kind", "db", "muted", "syncMs", "clean", "monitor",
                                                   "duckUnder", "duckDb", "device", "removable", "rate", "state",
                                                   "error", "bufferMs", "driftPpm", "underruns"}));
  EXPECT_EQ(first.at("name"), "Voice");
  EXPECT_EQ(first.at("kind"), "synthetic-audio");
  EXPECT_EQ(first.at("db"), -6.2);  // ties to even
  EXPECT_EQ(first.at("muted"), true);
  EXPECT_EQ(first.at("syncMs"), 40.0);
  EXPECT_EQ(first.at("monitor"), "only");
  EXPECT_TRUE(first.at("duckUnder").is_null());
  EXPECT_EQ(first.at("rate"), 48000);
  // The source was never started, so its state is "stopped" and its error is null.
  EXPECT_EQ(first.at("state"), "stopped");
  EXPECT_TRUE(first.at("error").is_null());
  // A synthetic source is not removable. A sound device is, as the next test shows.
  EXPECT_EQ(first.at("removable"), false);
  const json::object& second = list[1].as_object();
  EXPECT_EQ(second.at("duckUnder"), "Voice");
  EXPECT_EQ(second.at("duckDb"), -12.0);

  EXPECT_EQ(AudioOne(mixer, *music).at("name"), "Music");
  mixer.Remove("Music");
  // The music pointer is still alive, but its channel has left the mixer, so AudioOne throws and
  // does not report it.
  EXPECT_THROW(AudioOne(mixer, *music), std::runtime_error);
}

TEST(AudioDocumentsTest, SoundDevicesAreRemovableWithTheirDeviceId) {
  audio::Mixer mixer;
  // As the expectations show, a false third argument yields kind "wasapi" and a true one yields
  // "loopback"; with no device id, "device" is null.
  mixer.Add(std::make_shared<audio::WasapiSource>("Mic", std::nullopt, false));
  mixer.Add(std::make_shared<audio::WasapiSource>("Desk", "alsa_output.desk.monitor", true));
  mixer.Add(Tone("Tone"));
  const json::array list = AudioJson(mixer);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].at("device").is_null());  // the default device
  EXPECT_EQ(list[0].at("removable"), true);
  EXPECT_EQ(list[0].at("kind"), "wasapi");
  EXPECT_EQ(list[1].at("device"), "alsa_output.desk.monitor");
  EXPECT_EQ(list[1].at("kind"), "loopback");
  // A null device alone does not make a channel removable: this tone has one and still reports
  // false.
  EXPECT_TRUE(list[2].at("device").is_null());
  EXPECT_EQ(list[2].at("removable"), false);
}

// Meters are keyed by name: a repeated name keeps the slot where it first appeared but takes the
// later channel's values.
TEST(AudioDocumentsTest, MetersKeepTheFirstPositionOfARepeatedNameAndMasterComesLast) {
  audio::Mixer mixer;
  auto a1 = mixer.Add(Tone("A"));
  mixer.Add(Tone("master"));
  auto a2 = mixer.Add(Tone("A"));
  mixer.Add(Tone("B"));
  a1->SetMuted(false);
  a2->SetMuted(true);
  const json::object meters = Meters(mixer);
  // The Tone named "master" fixes the second slot. The mixer's own master entry is written last
  // and replaces its values, which is why "master" shows limiterGainDb instead of muted.
  EXPECT_EQ(Keys(meters), (std::vector<std::string>{"A", "master", "B"}));
  EXPECT_EQ(meters.at("A").at("muted"), true);  // the later channel's values
  EXPECT_EQ(Keys(meters.at("A").as_object()), (std::vector<std::string>{"peak", "rms", "muted"}));
  EXPECT_EQ(Keys(meters.at("master").as_object()), (std::vector<std::string>{"peak", "rms", "limiterGainDb"}));
  // Silence floors at -120 dB, never -Infinity.
  EXPECT_EQ(meters.at("B").at("peak"), -120.0);
  // No block has been mixed yet, so the limiter has taken away no gain.
  EXPECT_EQ(meters.at("master").at("limiterGainDb"), 0.0);
}

TEST(AudioDocumentsTest, ARunningToneMetersAtItsLevel) {
  audio::Mixer mixer;
  auto source = Tone("Tone 1k");
  mixer.Add(source);
  source->Start();
  // kMaxFrames times two floats.
  std::vector<float> block(static_cast<std::size_t>(audio::Mixer::kMaxFrames) * 2);
  double peak = -120;
  // The mixer runs here instead of on "audio-mixer": one 10 ms block per 10 ms, bounded.
  for (int i = 0; i < 500 && !(peak > -19 && peak < -17); ++i) {
    mixer.Process(block);
    peak = Meters(mixer).at("Tone 1k").at("peak").as_double();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  source->Stop();
  // Allows 1 dB either side of the Tone's -18 dB level.
  EXPECT_NEAR(peak, -18, 1);
}

}  // namespace
}  // namespace brenic::engine::host
