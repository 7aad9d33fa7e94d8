// The scene, graphics, input, camera-slot and snapshot commands against a recording target: every
// refused argument answers its exact code and message and changes nothing; the values that reach
// the engine (truncation, clamping, defaults, given-or-current rules); the keys raised, also when
// a command fails after a change; and the snapshot answers, which arrive later on another thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/layouts.h"
#include "host/commands/scenes_commands.h"
#include "host/tests/fake_scenes_target.h"
#include "host/graphics_documents.h"
#include "host/tests/shared_scene.h"
#include "platform/base/numbers.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;
using render::Corner;
using test::FakeTarget;
using test_scenes::Share;

// Fixture in which ScenesCommands owns its FakeTarget while the test keeps a raw pointer to it, so
// every case can preset the target's state, send a command, and then read back the recorded calls,
// the raised state keys and the stored values.
class ScenesCommandsTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before the unique_ptr is moved into ScenesCommands, and it stays
  // valid only as long as `commands` lives; resetting `commands` destroys the target as well.
  ScenesCommandsTest() {
    auto fake = std::make_unique<FakeTarget>();
    t = fake.get();
    commands = std::make_unique<ScenesCommands>(std::move(fake));
  }

  // An empty data string sends a null argument pointer, which is not the same as "{}": for some
  // commands, such as ftb, a missing argument and an empty object may take different paths. Any
  // non-empty text must be valid JSON, or boost::json::parse throws.
  control::ApiResult Run(const std::string& type, const std::string& data) {
    if (data.empty()) return commands->Handle(type, nullptr);
    const json::value v = json::parse(data);
    return commands->Handle(type, &v);
  }
  // Asserts success and prints the refusal's code and message if there is one. It returns the
  // answer's data, or JSON null when the command answered without data, so callers can compare the
  // result directly.
  json::value Ok(const std::string& type, const std::string& data) {
    const auto r = Run(type, data);
    EXPECT_TRUE(r.Ok) << type << " " << data << ": " << r.Code.value_or("") << " " << r.Message.value_or("");
    return r.Data.value_or(json::value(nullptr));
  }
  // Scene lists are immutable and shared, so adding a scene copies the current list, appends to
  // the copy and swaps a new shared list in; holders of the old list keep seeing it unchanged.
  void AddScene(Scene scene) {
    SceneList list = *t->scenes;
    list.push_back(Share(std::move(scene)));
    t->scenes = std::make_shared<const SceneList>(std::move(list));
  }

  // Non-owning pointer into the target held by `commands`.
  FakeTarget* t = nullptr;
  std::unique_ptr<ScenesCommands> commands;
};

// One refused call: the command type, its JSON text, and the exact code and message the refusal
// must carry.
struct SceneRefusal {
  const char* type;
  const char* data;  // JSON text; empty = no data
  const char* code;
  // std::nullopt means the refusal must carry no message at all, not an empty one.
  std::optional<const char*> message;
};

TEST_F(ScenesCommandsTest, RefusedArgumentsAnswerTheirCodeAndChangeNothing) {
  const std::string long121(121, 'x');
  const std::string long161(161, 'y');
  const std::string long1001(1001, 'z');
  const std::string name61(61, 'n');
  const std::string name81(81, 'n');
  // 60 two-byte characters are 120 bytes and still a valid name; 61 are not.
  std::string wide61;
  for (int i = 0; i < 61; ++i) wide61 += "\xc3\xa9";
  // Each row's first element holds JSON that has to be built at run time from the long strings
  // above, and is used only when the row's data is nullptr; otherwise it stays empty and the row's
  // own text is sent.
  const std::vector<std::pair<std::string, SceneRefusal>> rows = {
      {"", {"layoutAdd", "", "bad_request", "name 1..60"}},
      {"", {"layoutAdd", R"({"name":"  ","preset":"split2","scenes":["Camera 1","Camera 2"]})", "bad_request", "name 1..60"}},
      {R"({"name":")" + name61 + R"(","preset":"split2"})", {"layoutAdd", nullptr, "bad_request", "name 1..60"}},
      {R"({"name":")" + wide61 + R"(","preset":"split2"})", {"layoutAdd", nullptr, "bad_request", "name 1..60"}},
      {"", {"layoutAdd", R"({"name":"S","preset":"Trio","scenes":["Camera 1"]})", "bad_request", "unknown layout"}},
      {"", {"layoutAdd", R"({"name":"S","scenes":[]})", "bad_request", "unknown layout"}},
      {"", {"layoutAdd", R"({"name":"S","preset":"trio","scenes":["Camera 1","Camera 2"]})", "bad_request", "trio takes 3 scenes"}},
      {"", {"layoutAdd", R"({"name":"S","preset":"split2","scenes":"Camera 1"})", "bad_request", "split2 takes 2 scenes"}},
      {"", {"layoutAdd", R"({"name":"S","preset":"split2","scenes":["Camera 1","Nope"]})", "scene_not_found", "\"Nope\""}},
      {"", {"layoutAdd", R"({"name":"S","preset":"split2","scenes":["Camera 1",7]})", "scene_not_found", "7"}},
      {"", {"layoutAdd", R"({"name":"S","preset":"split2","scenes":[0.5,null]})", "scene_not_found", "0.5"}},
      {"", {"sceneRemove", R"({"scene":"Nope"})", "scene_not_found", std::nullopt}},
      {"", {"sceneRemove", "", "scene_not_found", std::nullopt}},
      {"", {"sceneRemove", R"({"scene":"Camera 1"})", "scene_on_air", "the scene is on air"}},
      {"", {"pip", "", "out_of_range", "slot 1..4"}},
      {"", {"pip", R"({"slot":0.5,"scene":"Camera 2"})", "out_of_range", "slot 1..4"}},
      {"", {"pip", R"({"slot":5})", "out_of_range", "slot 1..4"}},
      {"", {"pip", R"({"slot":"2"})", "out_of_range", "slot 1..4"}},
      {"", {"pip", R"({"slot":-1e400})", "out_of_range", "slot 1..4"}},
      {"", {"pip", R"({"slot":1,"scene":"Nope"})", "scene_not_found", std::nullopt}},
      {"", {"pip", R"({"slot":1,"scene":"Camera 2","corner":"TL"})", "bad_request", "corner tl|tr|bl|br"}},
      {"", {"pip", R"({"slot":1})", "scene_not_found", "choose the scene of the picture-in-picture"}},
      {"", {"titleStyle", "", "bad_request", "style classic|minimal|band"}},
      {"", {"titleStyle", R"({"style":"Band"})", "bad_request", "style classic|minimal|band"}},
      {"", {"card", R"({"theme":"red","line1":"a"})", "bad_request", "theme dark|gold|white|black"}},
      {R"({"line1":")" + long121 + R"("})", {"card", nullptr, "out_of_range", "text too long"}},
      {R"({"line1":"a","line2":")" + long161 + R"("})", {"card", nullptr, "out_of_range", "text too long"}},
      {"", {"card", "", "card_empty", "write the card text first"}},
      {"", {"card", R"({"line1":" \t","line2":"\u3000"})", "card_empty", "write the card text first"}},
      {R"({"text":")" + long1001 + R"("})", {"ticker", nullptr, "out_of_range", "text up to 1000 characters"}},
      {"", {"ticker", "", "ticker_empty", "write the ticker text first"}},
      {"", {"ticker", R"({"text":"\r\n \r\n"})", "ticker_empty", "write the ticker text first"}},
      {"", {"clock", R"({"mode":"Clock"})", "bad_request", "mode clock|countdown|elapsed"}},
      {"", {"clock", R"({"corner":"top"})", "bad_request", "corner tl|tr|bl|br"}},
      {"", {"clock", R"({"mode":"countdown"})", "bad_request", "countdown needs target"}},
      {"", {"clock", R"({"mode":"countdown","target":0.9})", "bad_request", "countdown needs target"}},
      {"", {"logo", R"({"file":"logo.png"})", "file_not_found", "logo file"}},
      {"", {"logo", R"({"file":"/no/such/logo.png"})", "file_not_found", "logo file"}},
      {"", {"logo", R"({"file":"/tmp"})", "file_not_found", "logo file"}},
      {"", {"logo", R"({"corner":"middle"})", "bad_request", "corner tl|tr|bl|br"}},
      {"", {"adjust", "", "input_not_found", "input or scene required"}},
      {"", {"adjust", R"({"input":"camera 1"})", "input_not_found", "input or scene required"}},
      {"", {"adjust", R"({"input":"Nope","scene":"Camera 1"})", "input_not_found", "input or scene required"}},
      {"", {"cameraSet", R"({"input":"Media 1","device":"bars"})", "input_not_found", "a camera slot"}},
      {"", {"cameraSet", R"({"device":"bars"})", "input_not_found", "a camera slot"}},
      {"", {"cameraSet", R"({"input":"Camera 1","device":"usb#nope"})", "device_not_found", "the camera is not connected"}},
      {"", {"cameraSet", R"({"input":"Camera 1","device":"USB#CAM-B"})", "device_in_use", "already used by Camera 2"}},
      {"", {"snapshot", R"({"dir":"shots"})", "bad_request", "dir: a full path"}},
      {"", {"snapshot", R"({"dir":"/a/../b"})", "bad_request", "dir: a full path"}},
      {R"({"name":")" + name81 + R"("})", {"snapshot", nullptr, "bad_request", "name"}},
      {"", {"snapshot", R"({"name":"a/b"})", "bad_request", "name"}},
      {"", {"snapshot", R"({"name":"a:b"})", "bad_request", "name"}},
      {"", {"snapshot", R"({"name":"a\\b"})", "bad_request", "name"}},
      {"", {"snapshot", R"({"name":"a\u0001"})", "bad_request", "name"}},
      {"", {"snapshot", R"({"name":""})", "bad_request", "name"}},
      {"", {"snapshot", R"({"name":" \u00a0"})", "bad_request", "name"}},
  };
  for (const auto& [built, row] : rows) {
    // A row whose data is the empty literal is sent with no arguments at all, because Run turns ""
    // into a null pointer.
    const std::string data = row.data ? std::string(row.data) : built;
    SCOPED_TRACE(std::string(row.type) + " " + data);
    // Cleared on every row, so a row sees only its own calls and keys and an earlier row's effects
    // never count against a later one.
    t->calls.clear();
    t->raised.clear();
    const auto r = Run(row.type, data);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Code, row.code);
    if (row.message) {
      EXPECT_EQ(r.Message, std::string(*row.message));
    } else {
      EXPECT_FALSE(r.Message);
    }
    // gtest evaluates the streamed front() only when the expectation fails, and only then is the
    // vector non-empty, so the first offending call is printed without reading an empty vector.
    EXPECT_TRUE(t->calls.empty()) << t->calls.front();
    EXPECT_TRUE(t->raised.empty());
  }
}

// The preset current values let rows that leave text or target out still pass the non-empty
// checks. The ticker's "{}" passes on "running", the card's theme-only row passes on "Current",
// and a countdown with no target passes on target 5.
TEST_F(ScenesCommandsTest, ValuesThatReachTheEngine) {
  t->graphics.CardLine1 = "Current";
  t->graphics.TickerText = "running";
  t->graphics.ClockTarget = 5;
  // Worked values from the rows: slot 4.7 truncates to 4; size 25 becomes 0.25; ms "300", a
  // string, is ignored for the default 500, while 1e400 parses as infinity. Targets ±1e30 clamp to
  // the int64 limits, and 1234.9 truncates to 1234. Fade times clamp 9000 to 5000 and -5 to 0,
  // with 800 as the default. A run of line breaks in ticker text becomes one space, while other
  // spaces stay.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"slot":4.7,"scene":"Camera 2"})", "SetPip 4 on=1 scene=Camera 2 corner=- size=-"},
      {R"({"slot":1.9,"scene":"Camera 3","corner":"tl","size":25,"on":false})",
       "SetPip 1 on=0 scene=Camera 3 corner=tl size=0.25"},
      {R"({"on":false})", "SetTitle on=0 - - ms=500"},
      {R"({"line1":"Ann","line2":"Host","ms":"300"})", "SetTitle on=1 'Ann' 'Host' ms=500"},
      {R"({"line1":"Ann","ms":1e400})", "SetTitle on=1 'Ann' - ms=Infinity"},
      {R"({"style":"band"})", "SetTitleStyle band"},
      {R"({"theme":"black"})", "SetCard on=1 - - 'black'"},
      {R"({"on":false})", "SetCard on=0 - - -"},
      {R"({"text":"one\r\n\r\ntwo","speed":90})", "SetTicker on=1 'one two' speed=90"},
      {R"({"text":"  a \n b  "})", "SetTicker on=1 '  a   b  ' speed=-"},
      {R"({})", "SetTicker on=1 - speed=-"},
      {R"({"text":"","on":false})", "SetTicker on=0 '' speed=-"},
      {R"({"mode":"countdown","target":1e30})", "SetClock on=1 'countdown' corner=- target=9223372036854775807"},
      {R"({"mode":"countdown"})", "SetClock on=1 'countdown' corner=- target=-"},
      {R"({"target":-1e30,"corner":"br","on":false})", "SetClock on=0 - corner=br target=-9223372036854775808"},
      {R"({"target":1234.9})", "SetClock on=1 - corner=- target=1234"},
      {R"({"ms":9000})", "SetFtb on=1 ms=5000"},
      {R"({"on":false,"ms":-5})", "SetFtb on=0 ms=0"},
      {R"({"on":true})", "SetFtb on=1 ms=800"},
  };
  // Command types parallel to `rows`; the size assertion keeps the two lists aligned before they
  // are indexed together.
  const Strings types = {"pip", "pip", "title", "title", "title", "titleStyle", "card", "card", "ticker",
                         "ticker", "ticker", "ticker", "clock", "clock", "clock", "clock", "ftb", "ftb", "ftb"};
  ASSERT_EQ(types.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(types[i] + " " + rows[i].first);
    t->calls.clear();
    Ok(types[i], rows[i].first);
    // Guards the front() read below, since a command that succeeds without reaching the engine
    // would leave no call.
    ASSERT_FALSE(t->calls.empty());
    EXPECT_EQ(t->calls.front(), rows[i].second);
  }
}

TEST_F(ScenesCommandsTest, StateKeysAndResults) {
  t->raised.clear();
  // The pip answer lists all four slots, not only the one that changed.
  const json::value pips = Ok("pip", R"({"slot":2,"scene":"Camera 3"})");
  EXPECT_EQ(t->calls.back(), "PipChanged");  // which players are on air follows every pip change
  ASSERT_TRUE(pips.as_object().contains("pips"));
  EXPECT_EQ(pips.at("pips").as_array().size(), 4u);

  t->raised.clear();
  Ok("title", R"({"line1":"x"})");
  EXPECT_TRUE(t->raised.empty());  // the title has no state entry
  // Each graphics command must raise exactly one key, "graphics", and answer with the same JSON
  // that GraphicsJson builds from the target's state after the change.
  for (const char* type : {"titleStyle", "card", "ticker", "clock", "ftb"}) {
    t->raised.clear();
    // The smallest data each command accepts against empty current graphics: titleStyle needs a
    // style, card and ticker need text, and clock and ftb accept an empty object.
    const std::string data = std::string(type) == "titleStyle" ? R"({"style":"minimal"})"
                             : std::string(type) == "card"     ? R"({"line1":"a"})"
                             : std::string(type) == "ticker"   ? R"({"text":"a"})"
                                                               : "{}";
    const json::value g = Ok(type, data);
    EXPECT_EQ(t->raised, std::vector<Strings>{{"graphics"}}) << type;
    EXPECT_EQ(g, json::value(GraphicsJson(t->graphics))) << type;
  }
}

// With no usable "on", ftb flips the current FtbOn. From false it turns on; then, with FtbOn true
// and "on" given as a string, it turns off. Both times the duration falls back to 800.
TEST_F(ScenesCommandsTest, FadeToBlackWithoutOnToggles) {
  t->graphics.FtbOn = false;
  Ok("ftb", "");
  EXPECT_EQ(t->calls.back(), "SetFtb on=1 ms=800");
  t->graphics.FtbOn = true;
  Ok("ftb", R"({"on":"false"})");  // a string is no boolean
  EXPECT_EQ(t->calls.back(), "SetFtb on=0 ms=800");
}

// A field left out keeps its current value, so "{}" passes the card's emptiness check on the
// stored "kept" second line, and the call shows no values passed.
TEST_F(ScenesCommandsTest, CardAndClockUseTheCurrentValuesForWhatIsNotGiven) {
  t->graphics.CardLine2 = "kept";
  Ok("card", "{}");
  EXPECT_EQ(t->calls.back(), "SetCard on=1 - - -");
  // Giving an empty first line does not empty the card while the second stays.
  Ok("card", R"({"line1":""})");
  // With both lines now empty, an empty first line is refused, but turning the card off needs no
  // text.
  t->graphics.CardLine2 = "";
  EXPECT_EQ(Run("card", R"({"line1":""})").Code, "card_empty");
  EXPECT_EQ(Run("card", R"({"on":false})").Ok, true);

  // A countdown with target 0 counts as having no target, so "{}" is refused. Switching the mode
  // to clock, storing a real target, or turning the clock off each lets it pass.
  t->graphics.ClockMode = "countdown";
  t->graphics.ClockTarget = 0;
  EXPECT_EQ(Run("clock", "{}").Code, "bad_request");
  EXPECT_TRUE(Run("clock", R"({"mode":"clock"})").Ok);
  t->graphics.ClockTarget = 1700000000000;
  EXPECT_TRUE(Run("clock", "{}").Ok);
  EXPECT_TRUE(Run("clock", R"({"on":false})").Ok);  // turning off never needs a target
}

// The settings are stored and announced before the missing picture is found: size 20 becomes 0.2,
// opacity 50 becomes 0.5, and LogoOn is set, yet the answer is still a logo_empty refusal.
TEST_F(ScenesCommandsTest, LogoSettingsStayWhenNoPictureIsLoaded) {
  const auto r = Run("logo", R"({"on":true,"corner":"bl","size":20,"opacity":50})");
  EXPECT_EQ(r.Code, "logo_empty");
  EXPECT_EQ(r.Message, "load a logo picture first");
  EXPECT_EQ(t->calls, Strings{"SetLogo on=true corner=bl size=0.2 opacity=0.5"});
  EXPECT_EQ(t->raised, std::vector<Strings>{{"graphics"}});  // the stored settings are announced
  EXPECT_TRUE(t->graphics.LogoOn);

  // Turning it off without a picture is fine.
  EXPECT_TRUE(Run("logo", R"({"on":false})").Ok);
}

TEST_F(ScenesCommandsTest, LogoPictureIsLoadedAfterEveryCheck) {
  char path[] = "/tmp/brenic-logo-test-XXXXXX";
  // mkstemp creates a real, empty file, so the file-exists check passes; the descriptor is closed
  // at once because only the path is needed, and the file is unlinked at the end.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string file = path;
  // A refused corner leaves the old picture in place.
  EXPECT_EQ(Run("logo", R"({"file":")" + file + R"(","corner":"x"})").Code, "bad_request");
  EXPECT_TRUE(t->calls.empty());

  t->logo_throws = true;
  // With the target's loader throwing, the failure is answered as media_unreadable and nothing is
  // recorded, so no settings are applied from a picture that failed to load.
  const auto r = Run("logo", R"({"file":")" + file + R"(","on":true})");
  EXPECT_EQ(r.Code, "media_unreadable");
  EXPECT_EQ(r.Message, "unsupported picture format");
  EXPECT_TRUE(t->calls.empty());

  t->logo_throws = false;
  const json::value g = Ok("logo", R"({"file":")" + file + R"(","on":true})");
  // On success the picture is loaded first and the settings applied second, and the answer reports
  // that a logo is set.
  EXPECT_EQ(t->calls, (Strings{"LoadLogo " + file, "SetLogo on=true corner=- size=- opacity=-"}));
  EXPECT_TRUE(g.at("logo").at("set").as_bool());
  ::unlink(path);
}

TEST_F(ScenesCommandsTest, LayoutAddAppendsOrReplacesInPlace) {
  // The name is trimmed to "Two". Each source scene maps to an input index, Camera 2 to 1 and
  // Camera 1 to 0, and appending raises the scenes, program, preview and tally keys together.
  const json::value r = Ok("layoutAdd", R"({"name":"  Two  ","preset":"split2","scenes":["Camera 2","Camera 1"]})");
  EXPECT_EQ(r, json::parse(R"({"scene":"Two"})"));
  ASSERT_EQ(t->scenes->back()->Name, "Two");
  EXPECT_EQ(t->scenes->back()->Layout, "split2");
  EXPECT_EQ(t->scenes->back()->Inputs(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(t->raised.back(), (Strings{"scenes", "pgm", "pvw", "tally"}));
  const size_t count = t->scenes->size();

  // The same name again replaces the scene where it stands.
  Ok("layoutAdd", R"({"name":"Two","preset":"over2","scenes":["Camera 3","Two"]})");
  // Same count and still the last entry, so the replacement took the old scene's place instead of
  // appending a second "Two".
  EXPECT_EQ(t->scenes->size(), count);
  EXPECT_EQ(t->scenes->back()->Layout, "over2");
  EXPECT_EQ(t->scenes->back()->Inputs(), (std::vector<int32_t>{2, 1}));  // "Two" resolved to its first layer

  // Replacing the program or preview scene waits for the transition; appending does not.
  t->transition = true;
  t->calls.clear();
  // "Camera 1" is replaced while a transition runs, and nothing reaches the engine.
  EXPECT_EQ(Run("layoutAdd", R"({"name":"Camera 1","preset":"split2","scenes":["Camera 2","Camera 3"]})").Code,
            "transition_in_progress");
  EXPECT_TRUE(t->calls.empty());
  EXPECT_TRUE(Run("layoutAdd", R"({"name":"Fresh","preset":"split2","scenes":["Camera 2","Camera 3"]})").Ok);
  // "Two" is neither program nor preview, so replacing it does not wait for the transition.
  EXPECT_TRUE(Run("layoutAdd", R"({"name":"Two","preset":"split2","scenes":["Camera 2","Camera 3"]})").Ok);
}

TEST_F(ScenesCommandsTest, SceneRemoveChecksOnAirBeforeTheCount) {
  // The only scene, on air: on air wins.
  t->scenes = std::make_shared<const SceneList>(SceneList{Share(Layouts::Full("Only", 0))});
  t->program = "Only";
  t->preview = "Only";
  EXPECT_EQ(Run("sceneRemove", R"({"scene":"Only"})").Code, "scene_on_air");

  // The only scene off air (the program's name went missing) stays.
  t->program = "Gone";
  const auto last = Run("sceneRemove", R"({"scene":"Only"})");
  EXPECT_EQ(last.Code, "bad_request");
  EXPECT_EQ(last.Message, "the last scene stays");

  // From the two default camera scenes onward, removing Camera 2 during a transition is refused
  // before any engine call.
  t->scenes = std::make_shared<const SceneList>(Layouts::Defaults({"Camera 1", "Camera 2"}));
  t->program = "Camera 1";
  t->transition = true;
  EXPECT_EQ(Run("sceneRemove", R"({"scene":"Camera 2"})").Code, "transition_in_progress");
  EXPECT_TRUE(t->calls.empty());
  t->transition = false;
  t->raised.clear();
  EXPECT_TRUE(Run("sceneRemove", R"({"scene":"Camera 2"})").Ok);
  // Only Camera 2's own full scene is dropped; the PiP and Split scenes that use Camera 2 stay.
  // The list is replaced whole, then the pip change follows, and the four keys are raised once.
  EXPECT_EQ(t->calls, (Strings{"ReplaceScenes Camera 1,PiP Camera 1 + Camera 2,Split Camera 1 | Camera 2", "PipChanged"}));
  EXPECT_EQ(t->raised, std::vector<Strings>{(Strings{"scenes", "pgm", "pvw", "tally"})});
}

TEST_F(ScenesCommandsTest, PipOnNeedsASceneOnTheSlot) {
  // The slot index is zero-based, so pips[2] is slot 3. Its stored scene lets "on" pass without a
  // scene argument, and none is passed on ("scene=-").
  t->pips[2].SceneName = "Camera 2";
  EXPECT_TRUE(Run("pip", R"({"slot":3})").Ok);
  EXPECT_EQ(t->calls.front(), "SetPip 3 on=1 scene=- corner=- size=-");
  // Off needs no scene.
  EXPECT_TRUE(Run("pip", R"({"slot":1,"on":false})").Ok);
}

TEST_F(ScenesCommandsTest, AdjustClampsEachGivenValueAndKeepsTheRest) {
  InputAdjust current;
  current.Contrast = 0.5f;
  current.FlipV = true;
  t->adjusts[1] = current;
  // Each given value is clamped on its own. Brightness 130 becomes 1.0, zoom 50 becomes 1.0, cropL
  // 60 becomes 0.45, sharpness -5 becomes 0 and panX -infinity becomes -1. The delay is sent as a
  // separate call after the adjustment.
  const json::value r = Ok("adjust", R"({"input":"Camera 2","brightness":130,"zoom":50,"cropL":60,"sharpness":-5,
                                         "panX":-1e400,"flipH":true,"delayMs":250})");
  // Index 1 is the adjustment stored for the input named "Camera 2".
  const InputAdjust& a = t->adjusts[1];
  EXPECT_FLOAT_EQ(a.Brightness, 1.0f);
  EXPECT_FLOAT_EQ(a.Zoom, 1.0f);
  EXPECT_FLOAT_EQ(a.CropL, 0.45f);
  EXPECT_FLOAT_EQ(a.Sharpness, 0.0f);
  EXPECT_FLOAT_EQ(a.PanX, -1.0f);
  EXPECT_FLOAT_EQ(a.Contrast, 0.5f);  // not given: kept
  EXPECT_TRUE(a.FlipH);
  EXPECT_TRUE(a.FlipV);
  EXPECT_EQ(t->calls, (Strings{"SetAdjust 1", "SetDelay 1 250"}));
  EXPECT_EQ(t->raised, std::vector<Strings>{{"inputs"}});
  EXPECT_EQ(r.at("input").as_string(), "Camera 2");
  // The answer reports brightness back on the request's scale, 100 for the stored 1.0.
  EXPECT_EQ(r.at("adjust").at("brightness").as_double(), 100.0);
  EXPECT_EQ(r.at("adjust").at("delayMs").as_double(), 250.0);

  // A scene names its first layer's input; reset starts from neutral and clears the delay.
  t->calls.clear();
  // Reset starts from a default InputAdjust, so the kept contrast and vertical flip are dropped.
  // Saturation -20 becomes -0.2, and the delay is set back to 0.
  Ok("adjust", R"({"scene":"Camera 2","reset":true,"saturation":-20})");
  EXPECT_EQ(t->calls, (Strings{"SetAdjust 1", "SetDelay 1 0"}));
  InputAdjust expected;
  expected.Saturation = -0.2f;
  EXPECT_EQ(t->adjusts[1], expected);
}

// One device text for Camera 1 and the slot choice it must produce: kind, stored device, label and
// address.
struct SlotRow {
  const char* device;
  const char* label;  // nullptr: none given
  SlotChoice::Kind kind;
  std::optional<std::string> device_out;
  std::optional<std::string> label_out;
  const char* address;
};

TEST_F(ScenesCommandsTest, CameraSetRoutesTheDeviceText) {
  using K = SlotChoice::Kind;
  const SlotRow rows[] = {
      {nullptr, nullptr, K::Empty, std::nullopt, std::nullopt, ""},
      {"bars", "ignored", K::Bars, "bars", "Test pattern", ""},
      {"WEB:https://user@news.example.org:8443/live?x=1", nullptr, K::Web,
       "WEB:https://user@news.example.org:8443/live?x=1", "news.example.org", "https://user@news.example.org:8443/live?x=1"},
      {"web:http://[::1]:8080/", nullptr, K::Web, "web:http://[::1]:8080/", "[::1]", "http://[::1]:8080/"},
      {"Web:http://a.example", "Scoreboard", K::Web, "Web:http://a.example", "Scoreboard", "http://a.example"},
      {"SCREEN://0", nullptr, K::Screen, "SCREEN://0", "Screen", "SCREEN://0"},
      {"window://4194305", nullptr, K::Screen, "window://4194305", "Window", "window://4194305"},
      {"rtmp://0.0.0.0:1935/live/key", nullptr, K::Network, "rtmp://0.0.0.0:1935/live/key", "Network camera",
       "rtmp://0.0.0.0:1935/live/key"},
      {"rtsp://10.0.0.5/stream", nullptr, K::Network, "rtsp://10.0.0.5/stream", "IP camera", "rtsp://10.0.0.5/stream"},
      {"USB#CAM-A", "ignored", K::Camera, "usb#cam-a", "Cam A", "usb#cam-a"},
  };
  for (const SlotRow& row : rows) {
    SCOPED_TRACE(row.device ? row.device : "(none)");
    t->assigned.clear();
    t->raised.clear();
    // Camera 1 is emptied before each row, so the device left from the previous row cannot trigger
    // device_in_use.
    t->slots[0].Device.reset();
    json::object data{{"input", "Camera 1"}};
    if (row.device) data["device"] = row.device;
    if (row.label) data["label"] = row.label;
    const json::value args = data;
    const auto r = commands->Handle("cameraSet", &args);
    ASSERT_TRUE(r.Ok) << r.Code.value_or("") << " " << r.Message.value_or("");
    ASSERT_EQ(t->assigned.size(), 1u);
    const SlotChoice& c = t->assigned.front();
    EXPECT_EQ(c.What, row.kind);
    EXPECT_EQ(c.Device, row.device_out);
    EXPECT_EQ(c.Label, row.label_out);
    EXPECT_EQ(c.Address, row.address);
    if (row.kind == K::Camera) {
      EXPECT_EQ(c.CameraIndex, 0);
    }
    // Every assignment announces inputs and audio together.
    EXPECT_EQ(t->raised, std::vector<Strings>{(Strings{"inputs", "audio"})});
    if (row.kind == K::Network) {
      ASSERT_TRUE(r.Data);
      EXPECT_EQ(r.Data->at("listener").as_bool(), std::string(row.device).find("0.0.0.0") != std::string::npos);
    } else {
      EXPECT_FALSE(r.Data);
    }
  }
}

TEST_F(ScenesCommandsTest, CameraSetRefusalsFromTheCaptureLayers) {
  // Each capture layer's error text passes through unchanged as the message, with a code chosen by
  // layer: web_failed, capture_failed, or bad_request for a network protocol.
  t->web_error = "a web address (http:// or https://)";
  t->capture_error = "no such screen";
  t->network_error = "unsupported protocol ftp";
  t->slots[2].Device = "srt://host:9000";
  const struct {
    const char* device;
    const char* code;
    const char* message;
  } rows[] = {
      {"web:ftp://x", "web_failed", "a web address (http:// or https://)"},
      {"screen://9", "capture_failed", "no such screen"},
      {"ftp://x/y", "bad_request", "unsupported protocol ftp"},
  };
  for (const auto& row : rows) {
    const auto r = Run("cameraSet", R"({"input":"Camera 1","device":")" + std::string(row.device) + R"("})");
    EXPECT_EQ(r.Code, row.code) << row.device;
    EXPECT_EQ(r.Message, std::string(row.message)) << row.device;
  }
  t->network_error.reset();
  const auto busy = Run("cameraSet", R"({"input":"Camera 1","device":"SRT://HOST:9000"})");
  EXPECT_EQ(busy.Code, "device_in_use");
  EXPECT_EQ(busy.Message, "already used by Camera 3");
  // The slot that holds the device may take it again.
  EXPECT_TRUE(Run("cameraSet", R"({"input":"Camera 3","device":"srt://host:9000"})").Ok);

  t->cameras_throw = true;
  const auto listing = Run("cameraSet", R"({"input":"Camera 1","device":"usb#cam-a"})");
  EXPECT_EQ(listing.Code, "devices_failed");
  EXPECT_EQ(listing.Message, "sysfs unreadable");
  // A failed device listing adds no call; the one recorded call comes from the Camera 3 assignment
  // just before, since calls were not cleared in between.
  EXPECT_EQ(t->calls, Strings{"AssignSlot 2"});

  // A failing start escapes (internal_error), after announcing what may have changed.
  t->raised.clear();
  t->assign_throws = true;
  // The exception escapes Handle, but the inputs and audio keys are raised first, because the slot
  // may have changed before the start failed.
  EXPECT_THROW(Run("cameraSet", R"({"input":"Camera 1","device":"bars"})"), std::runtime_error);
  EXPECT_EQ(t->raised, std::vector<Strings>{(Strings{"inputs", "audio"})});
}

TEST_F(ScenesCommandsTest, SnapshotAnswersAtOnceAndSavesLater) {
  const json::value r = Ok("snapshot", R"({"dir":"/shots/day1/","name":" frame 1 "})");
  // The answer comes before any picture exists: the directory is kept as given, the name is
  // trimmed, and ".png" is appended. The folder is created before the snapshot is requested, and
  // no state key is raised.
  EXPECT_EQ(r, json::parse(R"({"file":"/shots/day1/frame 1.png"})"));
  EXPECT_EQ(t->calls, (Strings{"CreateFolder /shots/day1/", "RequestSnapshot"}));
  EXPECT_TRUE(t->raised.empty());
  ASSERT_EQ(t->snapshot_requests.size(), 1u);

  render::SnapshotResult picture;
  picture.Width = 4;
  picture.Height = 2;
  // BGRA uses 4 bytes per pixel, so 4x2 pixels need 32 bytes.
  picture.Bgra.assign(4 * 2 * 4, 0);
  t->snapshot_requests[0](picture);
  EXPECT_EQ(t->saved, Strings{"/shots/day1/frame 1.png 4x2"});
  ASSERT_EQ(t->events.size(), 1u);
  EXPECT_EQ(t->events[0].first, "snapshot");
  EXPECT_EQ(t->events[0].second, json::object({{"file", "/shots/day1/frame 1.png"}}));

  // Failures carry the file too, so a client can match them to its request.
  Ok("snapshot", R"({"name":"b"})");
  Ok("snapshot", R"({"name":"c"})");
  render::SnapshotResult replaced;
  replaced.Error = "replaced by a newer request";
  t->snapshot_requests[1](replaced);
  t->save_throws = true;
  t->snapshot_requests[2](picture);
  ASSERT_EQ(t->events.size(), 3u);
  // Without a dir, files go to "/rec". The renderer's error text and the save's exception text
  // each become the event's "error" next to the file name.
  EXPECT_EQ(t->events[1].second, json::parse(R"({"file":"/rec/b.png","error":"replaced by a newer request"})"));
  EXPECT_EQ(t->events[2].second, json::parse(R"({"file":"/rec/c.png","error":"No space left on device"})"));
}

TEST_F(ScenesCommandsTest, SnapshotDefaultsAndFolderFailure) {
  const json::value r = Ok("snapshot", "");
  const std::string file(r.at("file").as_string());
  // "/rec/brenic-yyyyMMdd-HHmmss-fff.png"
  ASSERT_EQ(file.size(), std::string("/rec/brenic-20260101-000000-000.png").size()) << file;
  EXPECT_EQ(file.substr(0, 12), "/rec/brenic-");
  EXPECT_EQ(file[20], '-');
  EXPECT_EQ(file[27], '-');

  t->calls.clear();
  t->create_throws = true;
  const auto failed = Run("snapshot", R"({"dir":"/root/x"})");
  // The folder error's text becomes the message, and no snapshot is requested when the folder
  // cannot be made.
  EXPECT_EQ(failed.Code, "disk_error");
  EXPECT_EQ(failed.Message, "Permission denied");
  EXPECT_TRUE(t->calls.empty());
}

TEST_F(ScenesCommandsTest, SnapshotAnswersAfterTheHandlerIsGoneAreDropped) {
  Ok("snapshot", R"({"name":"late"})");
  auto callback = std::move(t->snapshot_requests[0]);
  commands.reset();  // the fake goes with it
  render::SnapshotResult picture;
  picture.Width = 1;
  picture.Height = 1;
  picture.Bgra.assign(4, 0);
  // The callback outlives the handler and its target; the case passes only if the callback reaches
  // neither after they are gone.
  callback(picture);  // must touch nothing
}

// Sections are read from the target's current state. Pip size 0.25 is reported as 25.0, an
// untouched slot reports off in the br corner at 28.0, and the largest int64 target survives
// serialization. A section this handler does not own answers nothing.
TEST_F(ScenesCommandsTest, SectionsComeFromTheCompositorState) {
  t->pips[0] = render::PipInfo{true, std::string("Camera 2"), Corner::TopLeft, 0.25f};
  t->graphics.TickerSpeed = 0.1f;
  t->graphics.ClockTarget = std::numeric_limits<int64_t>::max();
  const auto pips = commands->Section("pips");
  ASSERT_TRUE(pips);
  EXPECT_EQ(pips->as_array()[0], json::parse(R"({"slot":1,"on":true,"scene":"Camera 2","corner":"tl","size":25.0})"));
  EXPECT_EQ(pips->as_array()[3], json::parse(R"({"slot":4,"on":false,"scene":null,"corner":"br","size":28.0})"));
  const auto graphics = commands->Section("graphics");
  ASSERT_TRUE(graphics);
  EXPECT_EQ(platform::ToJson(*graphics),
            R"({"logo":{"set":false,"on":false,"corner":"tr","size":14,"opacity":100},)"
            R"("ticker":{"on":false,"text":"","speed":0.1},)"
            R"("clock":{"on":false,"mode":"clock","corner":"tl","target":9223372036854775807},)"
            R"("card":{"on":false,"line1":"","line2":"","theme":"dark"},"ftb":false,"titleStyle":"classic"})");
  EXPECT_FALSE(commands->Section("replay"));
}

// Only the four exact lowercase spellings parse, with no trimming or case folding; CornerId maps
// an out-of-range value such as 9 to "br".
TEST(CornerTextTest, ExactSpellingOnly) {
  EXPECT_EQ(ParseCorner("tl"), Corner::TopLeft);
  EXPECT_EQ(ParseCorner("tr"), Corner::TopRight);
  EXPECT_EQ(ParseCorner("bl"), Corner::BottomLeft);
  EXPECT_EQ(ParseCorner("br"), Corner::BottomRight);
  for (const char* bad : {"TL", " tl", "tl ", "", "t"}) EXPECT_FALSE(ParseCorner(bad)) << bad;
  EXPECT_EQ(CornerId(static_cast<Corner>(9)), "br");
}

}  // namespace
}  // namespace brenic::engine::host
