// The sound-channel commands against a recording target over a real mixer: every argument
// failure with its exact code and message and nothing changed, the values that reach the mixer
// and the target, and the delayed stop of a removed device source.
#include "host/commands/audio_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>

#include "host/tests/fake_audio_target.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using audio::MonitorMode;
using testing::FakeAudioTarget;
using testing::KindSource;
using testing::MadeSource;
using Strings = std::vector<std::string>;

// Each test starts with three mixer channels, Mic, Music and Media 1, each with its own kind
// string, and with AudioCommands bound to the fake target, which records the sources it made, the
// raised sections, the scheduled delays and the monitor calls.
class AudioCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_shared<FakeAudioTarget>();
    mic_ = std::make_shared<KindSource>("Mic", "wasapi");
    music_ = std::make_shared<KindSource>("Music", "loopback");
    target_->mixer.Add(mic_);
    target_->mixer.Add(music_);
    target_->mixer.Add(std::make_shared<KindSource>("Media 1", "media-audio"));
    commands_ = std::make_unique<AudioCommands>(target_);
  }

  // json::parse throws on malformed text, so every case's data must be valid JSON; the parsed
  // value lives only for this call.
  control::ApiResult Call(std::string_view type, const char* data) {
    const json::value args = json::parse(data);
    return commands_->Handle(type, &args);
  }
  std::shared_ptr<audio::MixerChannel> Channel(const std::string& name) const { return target_->mixer.Find(name); }

  std::shared_ptr<FakeAudioTarget> target_;
  std::shared_ptr<KindSource> mic_;
  std::shared_ptr<KindSource> music_;
  std::unique_ptr<AudioCommands> commands_;
};

// What a failed command must leave as it was.
struct Snapshot {
  // Every value a failed command could touch, read from the mixer and from the Mic and Music
  // channels; the defaulted == compares them all at once.
  size_t channels;
  double master;
  double fader, sync, duck_db;
  bool muted, clean;
  MonitorMode monitoring;
  bool ducked;
  bool operator==(const Snapshot&) const = default;
};

TEST_F(AudioCommandsTest, ArgumentFailuresChangeNothing) {
  struct Case {
    const char* type;
    const char* data;
    const char* code;
    std::optional<std::string> message;
  };
  // One character over the 40-character name limit.
  const std::string forty_one(41, 'x');
  const std::string too_long = R"({"name":")" + forty_one + R"(","device":"mic_in"})";
  // A message of nullopt means the result must carry none. Names of white space only, including a
  // non-breaking space, count as empty. " Mic " collides with Mic once trimmed. "Camera 1" is
  // refused though no channel of that name is added here. The audioSet cases that pair a bad value
  // with a valid muted and syncMs show that nothing is applied when any value fails, even for
  // 1e400, which is beyond double range.
  const Case cases[] = {
      {"audioAdd", "{}", "bad_request", "name 1..40"},
      {"audioAdd", R"({"name":" \t\u00a0 ","device":"mic_in"})", "bad_request", "name 1..40"},
      {"audioAdd", too_long.c_str(), "bad_request", "name 1..40"},
      {"audioAdd", R"({"name":7,"device":"mic_in"})", "bad_request", "name 1..40"},
      {"audioAdd", R"({"name":"Camera 1","device":"mic_in"})", "name_taken", "a channel with this name exists"},
      {"audioAdd", R"({"name":" Mic ","device":"mic_in"})", "name_taken", "a channel with this name exists"},
      {"audioAdd", R"({"name":"New"})", "bad_request", "device"},
      {"audioAdd", R"({"name":"New","device":5})", "bad_request", "device"},
      {"audioAdd", R"({"name":"New","device":"nope"})", "device_not_found", "the sound device is not connected"},
      // An output is no capture device, and a capture device is nothing to loop back.
      {"audioAdd", R"({"name":"New","device":"out_a"})", "device_not_found", "the sound device is not connected"},
      {"audioAdd", R"({"name":"New","device":"loopback:mic_in"})", "device_not_found",
       "the sound device is not connected"},
      {"audioAdd", R"({"name":"New","device":"Loopback"})", "device_not_found", "the sound device is not connected"},
      {"audioAdd", R"({"name":"New","device":""})", "device_not_found", "the sound device is not connected"},
      {"audioRemove", "{}", "input_not_found", std::nullopt},
      {"audioRemove", R"({"name":"mic"})", "input_not_found", std::nullopt},
      {"audioRemove", R"({"name":"Media 1"})", "bad_request",
       "only sound devices can be removed (a camera's or player's sound goes with it)"},
      {"audioSet", "{}", "input_not_found", std::nullopt},
      {"audioSet", R"({"name":"Nope","db":0})", "input_not_found", std::nullopt},
      {"audioSet", R"({"name":"Mic","db":13,"muted":true,"syncMs":100})", "out_of_range", "db -96..12"},
      {"audioSet", R"({"name":"Mic","db":-96.5})", "out_of_range", "db -96..12"},
      {"audioSet", R"({"name":"Mic","db":1e400,"muted":true})", "out_of_range", "db -96..12"},
      {"audioSet", R"({"name":"Mic","db":-3,"muted":true,"syncMs":5001})", "out_of_range",
       "syncMs 0..5000 (to delay the picture use adjust delayMs)"},
      {"audioSet", R"({"name":"Mic","syncMs":-1})", "out_of_range",
       "syncMs 0..5000 (to delay the picture use adjust delayMs)"},
      {"duck", R"({"mic":"Mic"})", "input_not_found", std::nullopt},
      {"duck", R"({"music":"Music","mic":"Music","db":-20})", "input_not_found", "choose the microphone"},
      {"duck", R"({"music":"Music","db":-20})", "input_not_found", "choose the microphone"},
      {"duck", R"({"music":"Music","mic":"Nope"})", "input_not_found", "choose the microphone"},
      {"voiceClean", R"({"on":true})", "input_not_found", std::nullopt},
      {"audioMonitor", R"({"mode":"monitor"})", "input_not_found", std::nullopt},
      {"audioMonitor", R"({"name":"Mic","mode":"Only"})", "bad_request", "mode off|monitor|only"},
      {"audioMonitor", R"({"name":"Mic"})", "bad_request", "mode off|monitor|only"},
  };
  const auto snapshot = [&] {
    const auto mic = Channel("Mic");
    const auto music = Channel("Music");
    // The channel count catches any add or remove, and DuckUnder is reduced to whether a link
    // exists.
    return Snapshot{target_->mixer.Channels()->size(),
                    target_->mixer.MasterDb(),
                    mic->FaderDb(),
                    mic->SyncMs(),
                    music->DuckDb(),
                    mic->Muted(),
                    mic->VoiceClean(),
                    mic->Monitoring(),
                    music->DuckUnder() != nullptr};
  };
  const Snapshot before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    const control::ApiResult r = Call(c.type, c.data);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Code, std::optional<std::string>(c.code));
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(snapshot(), before);
    // Besides the mixer values, the fake target must report no mutation and no raised section for
    // any case.
    EXPECT_EQ(target_->Mutations(), 0u);
    EXPECT_TRUE(target_->raised.empty());
  }
}

TEST_F(AudioCommandsTest, DeviceListFailureIsDevicesFailed) {
  // A failing device list gives devices_failed with the list's error text as the message, and no
  // source is made.
  target_->list_error = "audio device list failed (Connection refused)";
  const auto r = Call("audioAdd", R"({"name":"New","device":"mic_in"})");
  EXPECT_EQ(r.Code, "devices_failed");
  EXPECT_EQ(r.Message, "audio device list failed (Connection refused)");
  EXPECT_TRUE(target_->made.empty());
  // The default output's loopback needs no list.
  EXPECT_TRUE(Call("audioAdd", R"({"name":"New","device":"loopback"})").Ok);
  // listings stays 1, so only the mic_in attempt asked for the list.
  EXPECT_EQ(target_->listings, 1);
}

TEST_F(AudioCommandsTest, AddReadsTheDeviceText) {
  struct Case {
    const char* device;
    MadeSource made;
  };
  // Each MadeSource holds the channel name, the device id or none, and a flag that is true for the
  // loopback forms.
  const Case cases[] = {
      {"mic_in", {"A1", "mic_in", false}},
      {"loopback", {"A2", std::nullopt, true}},
      {"loopback:out_b", {"A3", "out_b", true}},
      // The ninth character is skipped whatever it is; nine characters or fewer mean the default.
      {"loopback;out_a", {"A4", "out_a", true}},
      {"loopback:", {"A5", std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const json::value args = {{"name", c.made.name}, {"device", c.device}};
    const auto r = commands_->Handle("audioAdd", &args);
    ASSERT_TRUE(r.Ok) << r.Code.value_or("") << " " << r.Message.value_or("");
    EXPECT_FALSE(r.Data);
    EXPECT_EQ(target_->made.back(), c.made);
    const auto channel = Channel(c.made.name);
    ASSERT_TRUE(channel);
    // The channel's source is the very object the target made, started once, and each add raises
    // only the audio section.
    EXPECT_EQ(&channel->Source(), target_->last_made.get());
    EXPECT_EQ(target_->last_made->starts, 1);
    EXPECT_EQ(target_->raised.back(), Strings{"audio"});
  }
  // Five successful adds, all listed as runtime audio.
  EXPECT_EQ(commands_->RuntimeAudio().size(), 5u);
  // Names are trimmed and count characters, not bytes.
  const std::string forty(40, 'e');
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";
  // Forty 'e' characters and forty two-byte characters (80 bytes) both pass at 40 characters, and
  // the added leading character and trailing space are trimmed off the name that is made.
  for (const std::string& name : {forty, accents}) {
    const json::value args = {{"name", "\xe3\x80\x80" + name + " "}, {"device", "mic_in"}};
    EXPECT_TRUE(commands_->Handle("audioAdd", &args).Ok);
    EXPECT_EQ(target_->made.back().name, name);
  }
}

// Removing a channel must first clear any duck link that points at it, then leave the stop to a
// task delayed by 200 ms.
TEST_F(AudioCommandsTest, RemoveUnducksAndStopsTheSourceLater) {
  ASSERT_TRUE(Call("audioAdd", R"({"name":"Desk","device":"mic_in"})").Ok);
  const auto desk = target_->last_made;
  ASSERT_TRUE(Call("duck", R"({"music":"Music","mic":"Desk"})").Ok);
  ASSERT_EQ(Channel("Music")->DuckUnder(), Channel("Desk"));
  // Cleared so that the check below sees only the removal's announcement.
  target_->raised.clear();

  ASSERT_TRUE(Call("audioRemove", R"({"name":"Desk"})").Ok);
  EXPECT_EQ(Channel("Desk"), nullptr);
  EXPECT_EQ(Channel("Music")->DuckUnder(), nullptr);
  EXPECT_TRUE(commands_->RuntimeAudio().empty());
  EXPECT_EQ(target_->raised, (std::vector<Strings>{{"audio"}}));
  // The mixer may still be reading it: the stop waits for the delayed task.
  EXPECT_EQ(desk->stops, 0);
  EXPECT_EQ(target_->delays, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)}));
  target_->RunTasks();
  EXPECT_EQ(desk->stops, 2);  // stop, then dispose
  commands_->Stop();
  // A later Stop finds the source already stopped and does not stop it again.
  EXPECT_EQ(desk->stops, 2);

  // A start-up sound device can be removed too (it was never in the runtime list).
  ASSERT_TRUE(Call("audioRemove", R"({"name":"Music"})").Ok);
  target_->RunTasks();
  // The start-up Music source gets the same stop and dispose.
  EXPECT_EQ(music_->stops, 2);
}

// A removed source whose delayed stop has not run yet is stopped by Stop itself, along with the
// remaining runtime sources, and the monitor is stopped once.
TEST_F(AudioCommandsTest, StopReachesSourcesWhoseDelayedStopNeverRan) {
  ASSERT_TRUE(Call("audioAdd", R"({"name":"Kept","device":"mic_in"})").Ok);
  const auto kept = target_->last_made;
  ASSERT_TRUE(Call("audioAdd", R"({"name":"Gone","device":"loopback"})").Ok);
  const auto gone = target_->last_made;
  ASSERT_TRUE(Call("audioRemove", R"({"name":"Gone"})").Ok);
  commands_->Stop();
  EXPECT_EQ(target_->monitor_stops, 1);
  EXPECT_GE(kept->stops, 1);
  EXPECT_GE(gone->stops, 1);
  // The task that runs after all finds nothing left to stop.
  const int stops = gone->stops;
  target_->RunTasks();
  EXPECT_EQ(gone->stops, stops);
}

TEST_F(AudioCommandsTest, SetFaderMuteSyncAndMaster) {
  // The master clamps instead of rejecting: 40 becomes 12 and -1e400 becomes -96, the same bounds
  // outside which a channel's db is rejected; master changes raise no section.
  auto r = Call("audioSet", R"({"name":"master","db":40,"muted":true})");
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(target_->mixer.MasterDb(), 12);
  EXPECT_TRUE(target_->raised.empty());
  EXPECT_TRUE(Call("audioSet", R"({"name":"master","db":-1e400})").Ok);
  EXPECT_EQ(target_->mixer.MasterDb(), -96);

  r = Call("audioSet", R"({"name":"Mic","db":-6.5,"muted":true,"syncMs":120})");
  EXPECT_TRUE(r.Ok);
  EXPECT_FALSE(r.Data);
  const auto mic = Channel("Mic");
  EXPECT_EQ(mic->FaderDb(), -6.5);
  EXPECT_TRUE(mic->Muted());
  EXPECT_EQ(mic->SyncMs(), 120);
  // 5760 is 120 ms at 48,000 frames per second.
  EXPECT_EQ(mic->DelayFrames(), 5760);
  EXPECT_EQ(target_->raised, (std::vector<Strings>{{"audio"}}));
  // Values of another type count as absent.
  EXPECT_TRUE(Call("audioSet", R"({"name":"Mic","db":"0","muted":"false","syncMs":0})").Ok);
  EXPECT_EQ(mic->FaderDb(), -6.5);
  EXPECT_TRUE(mic->Muted());
  // Only syncMs is a number here, so it alone applies and the delay falls from 120 to 0.
  EXPECT_EQ(mic->SyncMs(), 0);
}

TEST_F(AudioCommandsTest, DuckClampsAndReturnsTheMusicChannel) {
  // -60 clamps to -40, and 0 below clamps to -3.
  auto r = Call("duck", R"({"music":"Music","mic":"Mic","db":-60})");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Channel("Music")->DuckDb(), -40);
  EXPECT_EQ(Channel("Music")->DuckUnder(), Channel("Mic"));
  EXPECT_EQ(r.Data->at("name"), "Music");
  EXPECT_EQ(r.Data->at("duckUnder"), "Mic");
  EXPECT_TRUE(Call("duck", R"({"music":"Music","mic":"Mic","db":0})").Ok);
  EXPECT_EQ(Channel("Music")->DuckDb(), -3);
  // Turning ducking off with on false clears the link but keeps the last depth, ignoring the db
  // given; the reply's duckUnder becomes null.
  r = Call("duck", R"({"music":"Music","on":false,"db":-20})");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(Channel("Music")->DuckUnder(), nullptr);
  EXPECT_EQ(Channel("Music")->DuckDb(), -3);
  EXPECT_EQ(r.Data->at("duckUnder"), nullptr);
  // Each of the three successful calls raises once.
  EXPECT_EQ(target_->raised.size(), 3u);
}

TEST_F(AudioCommandsTest, VoiceCleanTogglesBack) {
  // Without "on" the command toggles and answers with the new state; an explicit on false sets it.
  auto r = Call("voiceClean", R"({"name":"Mic"})");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Data->at("clean"), true);
  r = Call("voiceClean", R"({"name":"Mic"})");
  EXPECT_EQ(r.Data->at("clean"), false);
  EXPECT_TRUE(Call("voiceClean", R"({"name":"Mic","on":false})").Ok);
  EXPECT_FALSE(Channel("Mic")->VoiceClean());
}

TEST_F(AudioCommandsTest, AChangeBeforeAThrowIsStillAnnounced) {
  // Makes the monitor output fail to start: the mode has already changed, and the audio section is
  // still raised before the exception leaves Handle.
  target_->ensure_error = "thread start failed";
  EXPECT_THROW(Call("audioMonitor", R"({"name":"Mic","mode":"monitor"})"), std::runtime_error);
  EXPECT_EQ(Channel("Mic")->Monitoring(), MonitorMode::Monitor);
  EXPECT_EQ(target_->raised, (std::vector<Strings>{{"audio"}}));
}

TEST_F(AudioCommandsTest, MonitorModesAndDevice) {
  auto r = Call("audioMonitor", R"({"name":"Mic","mode":"off"})");
  ASSERT_TRUE(r.Ok);
  // Mode off asks for no monitor output.
  EXPECT_TRUE(target_->ensures.empty());
  r = Call("audioMonitor", R"({"name":"Mic","mode":"only"})");
  EXPECT_EQ(r.Data->at("monitor"), "only");
  EXPECT_EQ(Channel("Mic")->Monitoring(), MonitorMode::Only);
  // The output made here shows in the monitor section.
  EXPECT_EQ(target_->raised.back(), (Strings{"audio", "monitor"}));
  Call("audioMonitor", R"({"name":"Music","mode":"monitor"})");
  EXPECT_EQ(target_->raised.back(), Strings{"audio"});
  using Ensure = std::pair<std::optional<std::string>, bool>;
  // Each of the two listening modes ensured the default output, with true as the second value.
  EXPECT_EQ(target_->ensures, (std::vector<Ensure>{{std::nullopt, true}, {std::nullopt, true}}));

  // 150 is stored as 1.0 and -5 as 0.0, while a string volume stores none; each of the three calls
  // still ensures the output, making five ensures in all.
  r = Call("monitorDevice", R"({"device":"out_b","volume":150})");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(*r.Data, (json::value{{"on", true}}));
  Call("monitorDevice", R"({"volume":-5})");
  Call("monitorDevice", R"({"volume":"50"})");
  EXPECT_EQ(target_->ensures.back(), (Ensure{std::nullopt, false}));
  EXPECT_EQ(target_->ensures.size(), 5u);
  EXPECT_EQ(target_->volumes, (std::vector<double>{1.0, 0.0}));
  // Section answers with the monitor state, and the audio section gives nothing here.
  EXPECT_EQ(*commands_->Section("monitor"), (json::value{{"on", true}}));
  EXPECT_FALSE(commands_->Section("audio"));
}

}  // namespace
}  // namespace brenic::engine::host
