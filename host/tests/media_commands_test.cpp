// The media-player commands against a recording target over a real configuration (Media 1,
// Media 2, Replay): which player a command reaches, every argument failure with its exact code
// and message and no player call, player codes passed on with what the load said about them, and
// the playlist detached before the checks.
#include "host/commands/media_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "core/layouts.h"
#include "core/pixel_format.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;

// Renders an optional flag as "1" or "0", or "-" when absent, so a recorded call shows whether an
// argument was given at all.
std::string Flag(std::optional<bool> v) { return v ? (*v ? "1" : "0") : "-"; }

// Records every call the commands make as a string in calls. Play, Pause, Stop, Seek, SetSpeed and
// Load answer with the code set in codes for that operation, and succeed when none is set. Each
// Raise is collected in raised.
class FakeMediaTarget final : public MediaTarget {
 public:
  // A 64x36 canvas with one synthetic camera, two media players and the replay player gives inputs
  // 0 to 3, which the three scenes point at.
  FakeMediaTarget() {
    setup.Width = 64;
    setup.Height = 36;
    setup.AddSynthetic(1, PixelFormat::Nv12, std::nullopt, std::nullopt);
    setup.AddMediaPlayers(2);
    setup.AddReplay();
    auto share = [](Scene s) { return std::make_shared<const Scene>(std::move(s)); };
    // Inputs: Camera 1 = 0, Media 1 = 1, Media 2 = 2, Replay = 3.
    scenes = std::make_shared<const SceneList>(SceneList{
        share(Layouts::Full("Camera 1", 0)), share(Layouts::Full("Clip", 2)), share(Layouts::Full("Instant", 3))});
  }
  // The players and video sources are disposed when the fixture ends, players first.
  ~FakeMediaTarget() override {
    for (const auto& player : setup.Players()) player->Dispose();
    for (const auto& source : setup.VideoSources) source->Dispose();
  }

  const EngineSetup& Setup() override { return setup; }
  std::shared_ptr<const SceneList> Scenes() override { return scenes; }
  void DetachPlaylist(media::MediaPlayer& p) override { calls.push_back("Detach " + p.Name()); }
  // A refused load pairs the configured code with load_message, so tests can check that the load's
  // own text replaces the bare code.
  Refusal Load(media::MediaPlayer& p, const std::string& file, bool play, std::optional<bool> loop) override {
    const Code code = Op("Load " + p.Name() + " " + file + " play=" + Flag(play) + " loop=" + Flag(loop), "Load");
    if (!code) return std::nullopt;
    return media::LoadRefusal{*code, load_message};
  }
  Code Play(media::MediaPlayer& p) override { return Op("Play " + p.Name(), "Play"); }
  Code Pause(media::MediaPlayer& p) override { return Op("Pause " + p.Name(), "Pause"); }
  Code Stop(media::MediaPlayer& p) override { return Op("Stop " + p.Name(), "Stop"); }
  void Eject(media::MediaPlayer& p) override { calls.push_back("Eject " + p.Name()); }
  Code Seek(media::MediaPlayer& p, double s) override {
    return Op("Seek " + p.Name() + " " + std::to_string(s), "Seek");
  }
  Code SetSpeed(media::MediaPlayer& p, double s) override {
    return Op("SetSpeed " + p.Name() + " " + std::to_string(s), "SetSpeed");
  }
  void SetLoop(media::MediaPlayer& p, bool on) override { calls.push_back("SetLoop " + p.Name() + " " + Flag(on)); }
  void SetAutoPlay(media::MediaPlayer& p, bool on) override {
    calls.push_back("SetAutoPlay " + p.Name() + " " + Flag(on));
  }
  void SetAutoPause(media::MediaPlayer& p, bool on) override {
    calls.push_back("SetAutoPause " + p.Name() + " " + Flag(on));
  }
  // Only the name goes into the player document, so a successful result's data shows which player
  // was reached.
  json::object PlayerJson(media::MediaPlayer& p) override { return {{"name", p.Name()}}; }
  void Raise(const std::vector<std::string>& keys) override { raised.push_back(keys); }

  // The call is appended before the code lookup, so even a failing operation shows in calls; an
  // empty Code means success.
  Code Op(std::string call, const std::string& op) {
    calls.push_back(std::move(call));
    const auto it = codes.find(op);
    return it == codes.end() ? Code{} : Code{it->second};
  }

  EngineSetup setup;
  std::shared_ptr<const SceneList> scenes;
  std::map<std::string, std::string> codes;  // operation -> the code it returns
  std::optional<std::string> load_message;  // with the load's code: what the load said
  Strings calls;
  std::vector<Strings> raised;
};

class MediaCommandsTest : public ::testing::Test {
 protected:
  // The commands hold the same target the test inspects, so recorded calls and raises can be
  // checked after each Handle.
  MediaCommandsTest() : target_(std::make_shared<FakeMediaTarget>()), commands_(target_) {}

  // Parses the JSON text and passes a pointer to it as the command's arguments; text such as "[1]"
  // gives an array rather than an object.
  control::ApiResult Call(std::string_view type, const char* data) {
    const json::value args = json::parse(data);
    return commands_.Handle(type, &args);
  }

  std::shared_ptr<FakeMediaTarget> target_;
  MediaCommands commands_;
};

// Each row must fail with its exact code and message, raise no keys, and reach the target only
// with the calls listed.
TEST_F(MediaCommandsTest, ArgumentFailures) {
  struct Case {
    const char* type;
    const char* data;
    const char* code;
    const char* message;
    Strings calls;  // what reached the target before the failure
  };
  // One message covers every way of not naming a media player: missing or non-object arguments, a
  // name differing only in case, a camera's name or scene, an index below 1 or past the media
  // players, or an index that is not a number.
  const char* kNoPlayer = R"(player ("Media 1"), its scene, or index 1..n required)";
  // The mediaLoad rows show the playlist is detached before the file is checked, so a refused path
  // still leaves the player detached; relative paths, "..", and control characters are all
  // refused.
  const Case cases[] = {
      {"mediaPlay", "{}", "player_not_found", kNoPlayer, {}},
      {"mediaPlay", "[1]", "player_not_found", kNoPlayer, {}},
      {"mediaPause", R"({"player":"media 1"})", "player_not_found", kNoPlayer, {}},
      {"mediaPause", R"({"player":"Camera 1"})", "player_not_found", kNoPlayer, {}},
      {"mediaPause", R"({"scene":"Camera 1"})", "player_not_found", kNoPlayer, {}},
      {"mediaStop", R"({"index":0.9})", "player_not_found", kNoPlayer, {}},
      {"mediaStop", R"({"index":3})", "player_not_found", kNoPlayer, {}},  // the replay player has no index
      {"mediaStop", R"({"index":1e400})", "player_not_found", kNoPlayer, {}},
      {"mediaEject", R"({"index":"1"})", "player_not_found", kNoPlayer, {}},
      {"mediaLoad", R"({"index":1})", "bad_request", "file: a full path", {"Detach Media 1"}},
      {"mediaLoad", R"({"index":1,"file":"clip.mp4"})", "bad_request", "file: a full path", {"Detach Media 1"}},
      {"mediaLoad", R"({"index":1,"file":"/a/../clip.mp4"})", "bad_request", "file: a full path", {"Detach Media 1"}},
      {"mediaLoad", R"({"index":1,"file":"/a/-i\nclip.mp4"})", "bad_request", "file: a full path", {"Detach Media 1"}},
      {"mediaSeek", R"({"index":1})", "out_of_range", "seconds >= 0", {}},
      {"mediaSeek", R"({"index":1,"seconds":-1})", "out_of_range", "seconds >= 0", {}},
      {"mediaSeek", R"({"index":1,"seconds":"5"})", "out_of_range", "seconds >= 0", {}},
      {"mediaSeek", R"({"index":1,"seconds":1e400})", "out_of_range", "seconds >= 0", {}},
  };
  // calls is cleared per row but raised is not, so a raise in any earlier row also fails every
  // later row.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    target_->calls.clear();
    const auto r = Call(c.type, c.data);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(target_->calls, c.calls);
    EXPECT_TRUE(target_->raised.empty());
  }
}

// Each successful command must raise the "media" key exactly once and answer with the reached
// player's document.
TEST_F(MediaCommandsTest, EachCommandReachesItsPlayer) {
  struct Case {
    const char* type;
    const char* data;
    const char* player;
    Strings calls;
  };
  // Index 2.9 reaches Media 2, so a fractional index is truncated, which is also why 0.9 fails
  // above. "input" naming a player is read before "index". Stop and eject detach the playlist
  // before acting; play, pause, seek and set do not.
  const Case cases[] = {
      {"mediaPlay", R"({"index":2.9})", "Media 2", {"Play Media 2"}},
      {"mediaPlay", R"({"index":1})", "Media 1", {"Play Media 1"}},
      {"mediaPause", R"({"player":"Replay"})", "Replay", {"Pause Replay"}},
      {"mediaPause", R"({"scene":"Clip"})", "Media 2", {"Pause Media 2"}},
      {"mediaPause", R"({"input":"Media 1","index":2})", "Media 1", {"Pause Media 1"}},
      // "player" is read first, even when "scene" names another one.
      {"mediaPause", R"({"player":"Media 1","scene":"Clip"})", "Media 1", {"Pause Media 1"}},
      {"mediaStop", R"({"scene":"Instant"})", "Replay", {"Detach Replay", "Stop Replay"}},
      {"mediaEject", R"({"index":2})", "Media 2", {"Detach Media 2", "Eject Media 2"}},
      {"mediaLoad",
       R"({"index":1,"file":"/m/a b.mov","play":true})",
       "Media 1",
       {"Detach Media 1", "Load Media 1 /m/a b.mov play=1 loop=-"}},
      {"mediaLoad",
       R"({"index":1,"file":"/m/x.mp4","play":"yes","loop":false})",
       "Media 1",
       {"Detach Media 1", "Load Media 1 /m/x.mp4 play=0 loop=0"}},
      {"mediaSeek", R"({"index":2,"seconds":0})", "Media 2", {"Seek Media 2 0.000000"}},
      {"mediaSeek", R"({"index":2,"seconds":12.5})", "Media 2", {"Seek Media 2 12.500000"}},
      {"mediaSet",
       R"({"index":1,"speed":0.5,"autoPause":false,"loop":true,"autoPlay":true})",
       "Media 1",
       {"SetLoop Media 1 1", "SetAutoPlay Media 1 1", "SetAutoPause Media 1 0", "SetSpeed Media 1 0.500000"}},
      {"mediaSet", R"({"index":1})", "Media 1", {}},
  };
  // A non-boolean play is taken as false and an absent loop stays unset. mediaSet calls its
  // setters in the fixed order loop, autoPlay, autoPause, speed whatever the key order, and a
  // mediaSet with no fields still succeeds and raises.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    target_->calls.clear();
    target_->raised.clear();
    const auto r = Call(c.type, c.data);
    // Code and message are optional, so value_or gives readable output when a row fails.
    ASSERT_TRUE(r.Ok) << r.Code.value_or("") << " " << r.Message.value_or("");
    EXPECT_EQ(target_->calls, c.calls);
    EXPECT_EQ(target_->raised, (std::vector<Strings>{{"media"}}));
    EXPECT_EQ(*r.Data, (json::value{{"name", c.player}}));
  }
}

// A player's code comes with what the load said about it, else the code itself.
TEST_F(MediaCommandsTest, PlayerCodesCarryTheirOwnMessage) {
  // Load, Stop and Play fail with these codes; every other operation succeeds.
  target_->codes = {{"Load", "media_unreadable"}, {"Stop", "media_empty"}, {"Play", "media_empty"}};
  target_->load_message = "Invalid data found when processing input";
  // With load_message set, the load's text becomes the result's message in place of the code.
  auto r = Call("mediaLoad", R"({"index":1,"file":"/m/bad.mp4"})");
  EXPECT_EQ(r.Code, "media_unreadable");
  EXPECT_EQ(r.Message, "Invalid data found when processing input");
  target_->codes["Load"] = "file_not_found";
  target_->load_message.reset();
  // Without a load message the message falls back to the code's own text.
  r = Call("mediaLoad", R"({"index":1,"file":"/m"})");
  EXPECT_EQ(r.Code, "file_not_found");
  EXPECT_EQ(r.Message, "file_not_found");
  // Play carries no load text, so its message is its code.
  r = Call("mediaPlay", R"({"index":1})");
  EXPECT_EQ(r.Code, "media_empty");
  EXPECT_EQ(r.Message, "media_empty");
  // A failing stop still ends the playlist driving the player.
  target_->calls.clear();
  // Stop fails, yet Detach still comes first, and a failed command raises no key.
  r = Call("mediaStop", R"({"index":2})");
  EXPECT_EQ(r.Code, "media_empty");
  EXPECT_EQ(target_->calls, (Strings{"Detach Media 2", "Stop Media 2"}));
  EXPECT_TRUE(target_->raised.empty());
}

// The speed setter runs last, so the loop set before it stays set after its failure and "media" is
// still raised to show the change; the message is the command's own range text, not the code.
TEST_F(MediaCommandsTest, SpeedFailureKeepsTheFlagsAndShowsThem) {
  target_->codes = {{"SetSpeed", "out_of_range"}};
  auto r = Call("mediaSet", R"({"index":1,"speed":3,"loop":true})");
  EXPECT_EQ(r.Code, "out_of_range");
  EXPECT_EQ(r.Message, "speed 0.1..2");
  EXPECT_EQ(target_->calls, (Strings{"SetLoop Media 1 1", "SetSpeed Media 1 3.000000"}));
  EXPECT_EQ(target_->raised, (std::vector<Strings>{{"media"}}));
  // Nothing set before the speed: nothing to announce.
  target_->raised.clear();
  // No flag accompanies the speed here, so the failure leaves nothing changed and nothing is
  // raised.
  r = Call("mediaSet", R"({"index":1,"speed":1e400})");
  EXPECT_EQ(r.Code, "out_of_range");
  EXPECT_TRUE(target_->raised.empty());
}

}  // namespace
}  // namespace brenic::engine::host
