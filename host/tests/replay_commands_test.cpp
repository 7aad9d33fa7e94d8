#include "host/commands/replay_commands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>

#include <boost/json/serialize.hpp>

#include "host/commands/replay_marks.h"
#include "host/commands/replay_temp_dir.h"
#include "host/tests/fake_replay_target.h"
#include "output/encoder/tests/temp_dir.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using output::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<std::string> kAllTypes{"replaySet", "mark",       "marks",       "replay",
                                         "playMark",  "removeMark", "replayStop", "replaySpeed"};

struct ReplayFixture {
  TempDir dir;
  std::shared_ptr<FakeReplayTarget> target = std::make_shared<FakeReplayTarget>();
  std::unique_ptr<ReplayCommands> commands;

  ReplayFixture() {
    target->marks_dir = dir / "Replays";
    commands = std::make_unique<ReplayCommands>(target);
  }
  control::ApiResult Run(const std::string& type, const json::value& data = json::object()) {
    return commands->Handle(type, &data);
  }
  json::value Ok(const std::string& type, const json::value& data = json::object()) {
    auto r = Run(type, data);
    EXPECT_TRUE(r.Ok) << type << " " << r.Code.value_or("") << " " << r.Message.value_or("");
    return r.Data.value_or(json::value(nullptr));
  }
  // The replay on with `seconds` of stream buffered; calls forgotten.
  void On(double seconds) {
    Ok("replaySet", json::object{{"on", true}});
    target->Feed(seconds);
    target->calls.clear();
    target->raised.clear();
  }
  json::object Section() { return commands->Section("replay")->as_object(); }
};

void ExpectFail(const control::ApiResult& r, const std::string& code, std::optional<std::string> message,
                const std::string& what) {
  EXPECT_FALSE(r.Ok) << what;
  EXPECT_EQ(r.Code, code) << what;
  EXPECT_EQ(r.Message, message) << what;
}

TEST(ReplayCommandsTest, WithoutAReplayPlayerEveryCommandIsUnavailable) {
  ReplayFixture f;
  f.target->has_player = false;
  for (const auto& type : kAllTypes)
    ExpectFail(f.Run(type), "replay_unavailable", "the engine runs without a replay player", type);
  EXPECT_TRUE(f.target->Calls().empty());
  EXPECT_EQ(f.Section()["available"], false);
  EXPECT_EQ(f.Section()["player"], nullptr);
}

TEST(ReplayCommandsTest, ReplaySetChecksEachValueInTurnAndKeepsTheEarlierOnes) {
  struct Row {
    json::object data;
    std::string message;
    double seconds, mark, deflt;  // the settings afterwards
  };
  const std::vector<Row> rows{
      {{{"seconds", 400}}, "seconds 5..300", 30, 10, 8},
      {{{"seconds", 4.99}}, "seconds 5..300", 30, 10, 8},
      {{{"seconds", kInf}}, "seconds 5..300", 30, 10, 8},
      {{{"seconds", 60}, {"markSeconds", 200}}, "markSeconds 2..120", 60, 10, 8},
      {{{"markSeconds", 1.5}}, "markSeconds 2..120", 30, 10, 8},
      {{{"seconds", 300}, {"markSeconds", 2}, {"defaultSeconds", 61}}, "defaultSeconds 2..60", 300, 2, 8},
      {{{"defaultSeconds", -kInf}}, "defaultSeconds 2..60", 30, 10, 8},
  };
  for (const auto& row : rows) {
    ReplayFixture f;
    const std::string what = json::serialize(row.data);
    ExpectFail(f.Run("replaySet", row.data), "out_of_range", row.message, what);
    EXPECT_TRUE(f.target->Calls().empty()) << what;
    const auto s = f.Section();
    EXPECT_EQ(s.at("seconds").to_number<double>(), row.seconds) << what;
    EXPECT_EQ(s.at("markSeconds").to_number<double>(), row.mark) << what;
    EXPECT_EQ(s.at("defaultSeconds").to_number<double>(), row.deflt) << what;
    // A value stored before the failure is announced.
    EXPECT_EQ(f.target->Raised({"replay"}), row.seconds != 30 || row.mark != 10) << what;
  }
}

TEST(ReplayCommandsTest, ReplaySetSwitchesTheBufferAndResizesItWhileOn) {
  ReplayFixture f;
  // Values of the wrong JSON type count as absent: nothing is switched on.
  auto s = f.Ok("replaySet", json::object{{"on", "true"}, {"seconds", "60"}}).as_object();
  EXPECT_EQ(s["on"], false);
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"DisableReplay"}));

  f.target->ffmpeg_found = false;
  ExpectFail(f.Run("replaySet", json::object{{"on", true}, {"autoReturn", false}}), "ffmpeg_missing", std::nullopt,
             "no ffmpeg");
  EXPECT_EQ(f.target->Buffer(), nullptr);
  EXPECT_TRUE(f.target->Raised({"replay"}));
  f.target->ffmpeg_found = true;

  f.target->calls.clear();
  s = f.Ok("replaySet", json::object{{"on", true}, {"seconds", 20}}).as_object();
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"EnableReplay 20"}));
  EXPECT_TRUE(f.target->Raised({"replay", "rec", "outputs"}));
  EXPECT_EQ(s["on"], true);
  EXPECT_EQ(s["seconds"].to_number<double>(), 20);
  EXPECT_EQ(s["autoReturn"], false);
  EXPECT_EQ(s["scene"], "Replay");

  f.target->calls.clear();
  f.Ok("replaySet", json::object{{"seconds", 45}});  // no "on": stays on with the new length
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"EnableReplay 45"}));
  EXPECT_EQ(f.target->Buffer()->Seconds(), 45);

  f.target->calls.clear();
  s = f.Ok("replaySet", json::object{{"on", false}}).as_object();
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"DisableReplay"}));
  EXPECT_EQ(s["on"], false);
  EXPECT_EQ(s["seconds"].to_number<double>(), 45);
  EXPECT_EQ(s["held"].to_number<double>(), 0);
}

TEST(ReplayCommandsTest, MarkRefusesBadNamesBeforeWritingAnything) {
  ReplayFixture f;
  f.On(12);
  const std::vector<std::string> bad{"", "   ", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a|b",
                                     "a\x01" "b", std::string(81, 'x'), [] {
                                       std::string s;
                                       for (int i = 0; i < 81; ++i) s += "\xC3\xA9";  // é: 81 code points
                                       return s;
                                     }()};
  for (const auto& name : bad)
    ExpectFail(f.Run("mark", json::object{{"name", name}}), "bad_request", "name", "name '" + name + "'");
  EXPECT_FALSE(fs::exists(f.target->marks_dir));
  EXPECT_TRUE(f.target->raised.empty());

  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";  // 160 bytes, 80 code points
  for (const std::string& name : {eighty, std::string("take 1")}) {
    const auto d = f.Ok("mark", json::object{{"name", "\xE2\x80\x83" + name + " "}, {"seconds", 3}}).as_object();
    EXPECT_EQ(d.at("id").as_string(), name);  // Unicode white space trimmed
    EXPECT_EQ(d.at("file").as_string(), f.target->marks_dir + "/" + name + ".ts");
    EXPECT_TRUE(fs::is_regular_file(f.target->marks_dir + "/" + name + ".ts"));
  }
}

TEST(ReplayCommandsTest, MarkChecksTheBufferAndTheLength) {
  ReplayFixture f;
  ExpectFail(f.Run("mark"), "replay_off", "turn the replay on first", "off");
  f.Ok("replaySet", json::object{{"on", true}});
  ExpectFail(f.Run("mark"), "replay_empty", "nothing recorded yet", "just on");
  f.target->Feed(12);
  for (const double seconds : {0.99, 300.5, kInf, -kInf})
    ExpectFail(f.Run("mark", json::object{{"seconds", seconds}}), "out_of_range", "seconds 1..300",
               std::to_string(seconds));
  f.target->calls.clear();
  const auto d = f.Ok("mark", json::object{{"seconds", 3}}).as_object();
  EXPECT_TRUE(std::regex_match(std::string(d.at("id").as_string()), std::regex(R"(replay-\d{8}-\d{6})")));
  // 3 s asked, 12 s held in 2-s groups: the clip starts at the key frame 4 s back.
  EXPECT_EQ(d.at("length").to_number<double>(), 3);
  EXPECT_TRUE(f.target->Raised({"replay"}));
  EXPECT_TRUE(f.target->Calls().empty());
}

TEST(ReplayCommandsTest, TheSameMarkNameTwiceKeepsTheNewerFirst) {
  ReplayFixture f;
  f.On(12);
  f.Ok("mark", json::object{{"name", "goal"}, {"seconds", 2}});
  f.Ok("mark", json::object{{"name", "save"}});
  f.target->Feed(2);
  f.Ok("mark", json::object{{"name", "goal"}, {"seconds", 5}});
  const auto marks = f.Ok("marks").as_object().at("marks").as_array();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].at("id"), "goal");
  EXPECT_EQ(marks[0].at("length").to_number<double>(), 5);
  EXPECT_EQ(marks[1].at("id"), "save");
  EXPECT_TRUE(std::regex_match(std::string(marks[0].at("time").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}[+-]\d\d:\d\d)")));
}

TEST(ReplayCommandsTest, ReplayChecksInOrder) {
  ReplayFixture f;
  ExpectFail(f.Run("replay"), "replay_off", "turn the replay on first", "off");
  f.Ok("replaySet", json::object{{"on", true}});
  f.target->Feed(0.5);
  struct Row {
    json::object data;
    std::string code, message;
  };
  const std::vector<Row> rows{
      {{{"seconds", 0.5}}, "out_of_range", "seconds 1..300"},
      {{{"seconds", 301}}, "out_of_range", "seconds 1..300"},
      {{{"speed", 0.09}}, "out_of_range", "speed 0.1..2"},
      {{{"speed", kInf}}, "out_of_range", "speed 0.1..2"},
      {{}, "replay_empty", "nothing recorded yet"},  // less than 1 s held
  };
  for (const auto& row : rows) ExpectFail(f.Run("replay", row.data), row.code, row.message, json::serialize(row.data));
  f.target->Feed(4);
  f.target->program = "Replay";
  ExpectFail(f.Run("replay"), "replay_on_air", "a replay is on air", "on air");
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"EnableReplay 30"}));
}

TEST(ReplayCommandsTest, InstantClipsAlternateBetweenTwoFilesAndAreRemovedAtStop) {
  ReplayFixture f;
  f.On(12);
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    f.target->calls.clear();
    EXPECT_TRUE(f.Ok("replay", json::object{{"take", false}, {"seconds", 3}, {"speed", 0.5}}).is_null());
    const auto calls = f.target->Calls();
    ASSERT_EQ(calls.size(), 1u);  // cued only: no preview, no take
    files.push_back(*f.target->PlayerFile());
    EXPECT_EQ(calls[0], "LoadClip " + files.back() + " 1 0.5");  // 3 s asked from a 4-s group
    EXPECT_TRUE(fs::is_regular_file(files.back()));
  }
  const fs::path folder = fs::path(files[0]).parent_path();
  EXPECT_EQ(fs::path(files[0]).filename(), "live-0.ts");
  EXPECT_EQ(fs::path(files[1]).filename(), "live-1.ts");
  EXPECT_EQ(files[2], files[0]);
  EXPECT_TRUE(std::regex_match(folder.filename().string(),
                               std::regex("brenic-replay-" + std::to_string(getpid()) + "-......")));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  f.commands->Stop();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(f.target->Buffer(), nullptr);  // the buffer is dropped at stop
  EXPECT_EQ(f.target->program_changed, nullptr);
}

TEST(ReplayCommandsTest, ATakenReplayRemembersTheSceneAndReturnsWhenTheClipEnds) {
  ReplayFixture f;
  f.On(12);
  const auto d = f.Ok("replay", json::object{{"kind", "wipe"}, {"ms", 800}, {"seconds", 7}}).as_object();
  EXPECT_EQ(d.at("scene"), "Replay");
  EXPECT_EQ(d.at("speed").to_number<double>(), 1);
  EXPECT_EQ(d.at("offset").to_number<double>(), 1);  // 7 s asked: the group 8 s back
  auto calls = f.target->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "SetPreview Replay");
  EXPECT_EQ(calls[2], "Take wipe 800");
  EXPECT_EQ(f.target->program, "Replay");
  ExpectFail(f.Run("replay"), "replay_on_air", "a replay is on air", "again");

  // The end event only posts the return; it runs on the executor.
  f.target->calls.clear();
  f.target->ended();
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"Post"}));
  f.target->calls.clear();
  f.target->RunPosted();
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"SetPreview Camera 1", "Take wipe 800"}));
  EXPECT_EQ(f.target->program, "Camera 1");
  // Nothing is pending any more: a second end does nothing.
  f.target->calls.clear();
  f.target->ended();
  EXPECT_TRUE(f.target->Calls().empty());
}

TEST(ReplayCommandsTest, TheReturnFallsBackToAFadeWhenTheStingerIsGoneAndHonoursAutoReturn) {
  ReplayFixture f;
  f.On(12);
  f.target->stinger_file = true;
  f.Ok("replay");
  EXPECT_EQ(f.target->Calls().back(), "Take stinger 500");
  f.target->stinger_file = false;
  f.target->calls.clear();
  f.Ok("replayStop");  // pending return on air: returns now
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"SetPreview Camera 1", "Take fade 500"}));

  f.Ok("replaySet", json::object{{"autoReturn", false}});
  f.Ok("replay");
  f.target->calls.clear();
  f.target->ended();
  EXPECT_TRUE(f.target->Calls().empty());

  // The scene to return to was removed meanwhile: replayStop answers without a return.
  f.target->scenes.erase("Camera 1");
  f.Ok("replayStop");
  EXPECT_TRUE(f.target->Calls().empty());
}

TEST(ReplayCommandsTest, AFailedTakeRestoresThePreviewAndForgetsTheReturn) {
  ReplayFixture f;
  f.On(12);
  f.target->take_result = control::ApiResult::Fail("unsupported_transition", "unknown transition 'bogus'");
  ExpectFail(f.Run("replay", json::object{{"kind", "bogus"}}), "unsupported_transition",
             "unknown transition 'bogus'", "bogus");
  EXPECT_EQ(f.target->preview, "Camera 2");
  f.target->take_result.reset();
  f.target->program = "Replay";
  f.target->calls.clear();
  f.Ok("replayStop");
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"StopPlayer"}));

  f.target->program = "Camera 1";
  f.target->replay_scene.reset();
  ExpectFail(f.Run("replay"), "scene_not_found", "Replay", "no scene");
  f.target->replay_scene = "Replay";
  f.target->in_transition = true;
  ExpectFail(f.Run("replay"), "transition_in_progress", std::nullopt, "in transition");
  f.target->in_transition = false;
  f.target->load_code = "media_unreadable";
  f.target->load_message = "bad file";
  ExpectFail(f.Run("replay"), "media_unreadable", "bad file", "load");
  f.target->load_message.reset();
  ExpectFail(f.Run("replay"), "media_unreadable", "media_unreadable", "load without text");
}

// A second clip asked for while the first one's take is still running, or while the first one
// still loads: the replay scene must never become the scene to return to, and the clip on its way
// to air is never swapped for another.
TEST(ReplayCommandsTest, ASecondClipWhileTheReplayGoesToAirIsRefusedAndTheReturnStays) {
  for (const std::string type : {"replay", "playMark"}) {
    for (const bool overlapping : {false, true}) {
      SCOPED_TRACE(type + (overlapping ? ", asked while another replay loads" : ", after the first"));
      ReplayFixture f;
      f.On(12);
      f.Ok("mark", json::object{{"name", "a"}, {"seconds", 3}});
      const json::object second{{"id", "a"}};
      control::ApiResult refused;
      if (overlapping) {
        // Another client's replay loads slowly; this command arrives meanwhile.
        f.target->on_load = [&] { refused = f.Run(type, second); };
        f.Ok("replay");
        size_t loads = 0;
        for (const auto& call : f.target->Calls()) loads += call.rfind("LoadClip ", 0) == 0;
        EXPECT_EQ(loads, 1u);  // the refused one never reached the player
      } else {
        f.target->takes_run = true;
        f.Ok("replay");
        EXPECT_TRUE(f.target->InTransition());
        f.target->on_load = [&] { f.target->FinishTake(); };  // the take ends while the clip loads
        refused = f.Run(type, second);
        f.target->on_load = nullptr;
        f.target->FinishTake();
        f.target->takes_run = false;
      }
      ExpectFail(refused, "replay_on_air", "a replay is on air", "second");
      ASSERT_EQ(f.target->program, "Replay");
      f.target->calls.clear();
      f.Ok("replayStop");
      EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"SetPreview Camera 1", "Take fade 500"}));
      EXPECT_EQ(f.target->program, "Camera 1");
    }
  }
}

// Clips that are only cued load side by side; a clip on its way to air and a cued one exclude each
// other, whichever came first.
TEST(ReplayCommandsTest, CuedClipsLoadSideBySideButNotBesideAClipGoingToAir) {
  const json::object cue{{"take", false}};
  const json::object air{};
  struct Row {
    const char* what;
    json::object first, second;
    bool second_ok;
  };
  const Row rows[] = {
      {"cue beside cue", cue, cue, true},
      {"cue beside a clip going to air", air, cue, false},
      {"clip to air beside a cue", cue, air, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReplayFixture f;
    f.On(12);
    control::ApiResult second;
    f.target->on_load = [&] { second = f.Run("replay", row.second); };
    f.Ok("replay", row.first);
    if (row.second_ok) {
      EXPECT_TRUE(second.Ok) << second.Code.value_or("");
    } else {
      ExpectFail(second, "replay_on_air", "a replay is on air", "second");
    }
    // Only the first load happened around the refused one; a clip on its way to air went there.
    size_t loads = 0;
    for (const auto& call : f.target->Calls()) loads += call.rfind("LoadClip ", 0) == 0;
    EXPECT_EQ(loads, row.second_ok ? 2u : 1u);
    EXPECT_EQ(f.target->program, row.first.contains("take") ? "Camera 1" : "Replay");
  }
}

// The return asked for while the take towards the replay still runs (a short clip under a long
// transition, or "replayStop" right after "replay") is carried out once that take lands; until
// then nothing is stopped or taken, and a program change that is not that landing does nothing.
TEST(ReplayCommandsTest, AReturnAskedForDuringTheTakeToTheReplayHappensWhenItLands) {
  struct Row {
    const char* what;
    std::function<void(ReplayFixture&)> ask;
    bool during_take_call;  // asked while the take is being started, before the switcher runs it
  };
  const auto stop = [](ReplayFixture& f) { f.Ok("replayStop"); };
  const Row rows[] = {
      {"the clip ends", [](ReplayFixture& f) { f.target->ended(); f.target->RunPosted(); }, false},
      {"replayStop", stop, false},
      {"a burst of replayStop", [&](ReplayFixture& f) { for (int i = 0; i < 3; ++i) stop(f); }, false},
      {"replayStop while the take is being started", stop, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReplayFixture f;
    f.On(12);
    f.target->takes_run = true;
    if (row.during_take_call) f.target->on_take = [&] { row.ask(f); };
    f.Ok("replay", json::object{{"kind", "wipe"}, {"ms", 5000}});
    ASSERT_TRUE(f.target->InTransition());
    f.target->calls.clear();
    if (!row.during_take_call) row.ask(f);
    // A late program change from before the take: the take still runs, nothing to do yet.
    f.target->program_changed();
    f.target->RunPosted();
    for (const auto& call : f.target->Calls()) EXPECT_EQ(call, "Post");  // no stop, no preview, no take
    EXPECT_EQ(f.target->program, "Camera 1");

    f.target->takes_run = false;
    f.target->FinishTake();
    EXPECT_EQ(f.target->program, "Replay");
    f.target->calls.clear();
    f.target->RunPosted();
    EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"SetPreview Camera 1", "Take wipe 5000"}));
    EXPECT_EQ(f.target->program, "Camera 1");
    // Nothing is owed any more: the next clip stays on air until its own end.
    f.Ok("replay");
    f.target->calls.clear();
    f.target->program_changed();
    f.target->RunPosted();
    EXPECT_TRUE(f.target->Calls().empty());
    EXPECT_EQ(f.target->program, "Replay");
  }
}

// The take lands just after the return asked for looked at it (before the return is owed, so the
// landing's program change finds nothing owed): the return happens all the same.
TEST(ReplayCommandsTest, ATakeThatLandsWhileTheReturnIsAskedForStillReturns) {
  struct Row {
    const char* what;
    std::function<void(ReplayFixture&)> ask;
    int preview_skip;  // the Preview reads before the one that sees the take running towards the replay
  };
  const Row rows[] = {
      {"the clip ends",
       [](ReplayFixture& f) {
         f.target->ended();
         f.target->calls.clear();  // the post of the return
         f.target->RunPosted();
       },
       0},
      {"replayStop", [](ReplayFixture& f) { f.Ok("replayStop"); }, 1},  // its own on-air check reads first
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReplayFixture f;
    f.On(12);
    f.target->takes_run = true;
    f.Ok("replay");
    f.target->takes_run = false;
    f.target->preview_skip = row.preview_skip;
    f.target->on_preview = [&] { f.target->FinishTake(); };
    f.target->calls.clear();
    row.ask(f);
    f.target->RunPosted();
    EXPECT_EQ(f.target->on_preview, nullptr);  // the take did land in between
    EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"SetPreview Camera 1", "Take fade 500"}));
    EXPECT_EQ(f.target->program, "Camera 1");
  }
}

// A take towards the replay that never lands (the scene list replaced under it) leaves no return
// behind to cut the next clip short.
TEST(ReplayCommandsTest, AReturnOwedToATakeThatNeverLandedIsForgottenByTheNextClip) {
  ReplayFixture f;
  f.On(12);
  f.target->takes_run = true;
  f.Ok("replay");
  f.Ok("replayStop");
  {
    std::lock_guard lock(f.target->mu);
    f.target->in_transition = false;  // dropped without a program change
  }
  f.Ok("replay");
  f.target->calls.clear();
  f.target->FinishTake();
  f.target->RunPosted();
  EXPECT_TRUE(f.target->Calls().empty());
  EXPECT_EQ(f.target->program, "Replay");
}

TEST(ReplayCommandsTest, PlayMarkAndRemoveMark) {
  ReplayFixture f;
  f.On(12);
  f.Ok("mark", json::object{{"name", "a"}, {"seconds", 3}});
  f.Ok("mark", json::object{{"name", "b"}});
  const std::string a = f.target->marks_dir + "/a.ts";
  const std::string b = f.target->marks_dir + "/b.ts";
  ExpectFail(f.Run("playMark", json::object{{"id", "c"}}), "mark_not_found", "id", "unknown");
  ExpectFail(f.Run("playMark"), "mark_not_found", "id", "no id");
  ExpectFail(f.Run("playMark", json::object{{"id", "a"}, {"speed", 2.5}}), "out_of_range", "speed 0.1..2", "speed");
  f.target->calls.clear();
  const auto d = f.Ok("playMark", json::object{{"id", "a"}, {"take", false}});
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"LoadClip " + a + " 1 1"}));

  // The loaded clip is ejected before its file goes.
  f.target->calls.clear();
  f.Ok("removeMark", json::object{{"id", "a"}});
  EXPECT_EQ(f.target->Calls(), (std::vector<std::string>{"EjectPlayer"}));
  EXPECT_FALSE(fs::exists(a));
  ExpectFail(f.Run("removeMark", json::object{{"id", "a"}}), "mark_not_found", "id", "removed");

  // A file deleted behind the engine's back: the mark goes when played.
  fs::remove(b);
  f.target->raised.clear();
  ExpectFail(f.Run("playMark", json::object{{"id", "b"}}), "file_not_found", b, "gone");
  EXPECT_TRUE(f.target->Raised({"replay"}));
  EXPECT_TRUE(f.Ok("marks").as_object().at("marks").as_array().empty());
}

TEST(ReplayCommandsTest, RemoveMarkReportsAFileThatCannotBeDeleted) {
  ReplayFixture f;
  f.On(12);
  f.Ok("mark", json::object{{"name", "held"}});
  // A non-empty folder where the file was: every retry fails the same way.
  const std::string file = f.target->marks_dir + "/held.ts";
  fs::remove(file);
  fs::create_directories(file + "/x");
  const auto r = f.Run("removeMark", json::object{{"id", "held"}});
  ExpectFail(r, "disk_error", r.Message, "folder");
  EXPECT_NE(r.Message->find("held.ts"), std::string::npos);
  EXPECT_EQ(f.Ok("marks").as_object().at("marks").as_array().size(), 1u);
}

TEST(ReplayCommandsTest, StopAndSpeedGoToThePlayer) {
  ReplayFixture f;
  ExpectFail(f.Run("replaySpeed"), "out_of_range", "speed 0.1..2", "absent");
  ExpectFail(f.Run("replaySpeed", json::object{{"speed", "1"}}), "out_of_range", "speed 0.1..2", "string");
  ExpectFail(f.Run("replaySpeed", json::object{{"speed", 2.01}}), "out_of_range", "speed 0.1..2", "2.01");
  EXPECT_TRUE(f.target->Calls().empty());
  f.Ok("replaySpeed", json::object{{"speed", 0.1}});
  EXPECT_TRUE(f.target->Raised({"replay"}));
  f.target->speed_code = "media_empty";
  ExpectFail(f.Run("replaySpeed", json::object{{"speed", 1}}), "media_empty", std::nullopt, "code");
  f.target->stop_code = "media_empty";
  ExpectFail(f.Run("replayStop"), "media_empty", std::nullopt, "stop code");
  EXPECT_EQ(f.target->Calls(),
            (std::vector<std::string>{"SetPlayerSpeed 0.1", "SetPlayerSpeed 1", "StopPlayer"}));
}

TEST(ReplayCommandsTest, AnUnknownTypeIsRefused) {
  ReplayFixture f;
  ExpectFail(f.Run("replayy"), "unknown_type", "replayy", "typo");
}

TEST(ReplayCommandsTest, MarksAreReadFromTheFolderOfTheCurrentRecordingsFolder) {
  ReplayFixture f;
  TempDir other;
  fs::create_directories(other / "Replays");
  std::ofstream(other / "Replays/old.ts") << "x";
  f.On(12);
  f.Ok("mark", json::object{{"name", "new"}});
  EXPECT_EQ(f.Section()["marks"].as_array().size(), 1u);
  f.target->marks_dir = other / "Replays";  // encoderSet moved the recordings
  const auto marks = f.Section()["marks"].as_array();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].at("id"), "old");
  EXPECT_EQ(marks[0].at("length").to_number<double>(), 0);
}

TEST(ReplayMarksTest, ListsTheNewest200TsFiles) {
  TempDir dir;
  for (int i = 0; i < 250; ++i) {
    const std::string file = dir / ("m" + std::to_string(i) + ".ts");
    std::ofstream(file) << "x";
    const timespec times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  std::ofstream(dir / "notes.txt") << "x";
  std::ofstream(dir / "upper.TS") << "x";
  fs::create_directories(dir / "folder.ts");
  const auto marks = ListMarks(dir.Path());
  ASSERT_EQ(marks.size(), 200u);
  for (size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i].Id, "m" + std::to_string(249 - i));
    EXPECT_EQ(marks[i].File, dir / ("m" + std::to_string(249 - i) + ".ts"));
    EXPECT_EQ(std::chrono::system_clock::to_time_t(marks[i].Time), 1'700'000'000 + 249 - static_cast<long>(i));
  }
  EXPECT_TRUE(ListMarks(dir / "missing").empty());
}

TEST(ReplayMarksTest, TimeTextHasSevenFractionDigitsAndTheOffset) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1'700'000'000) + nanoseconds(123'456'789)};
  const std::string text = MarkTimeText(t);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.1234567[+-]\d\d:\d\d)"))) << text;
}

TEST(ReplayTempDirTest, MadeInTmpdirAndRemovedWithItsContents) {
  TempDir root;
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", (root.Path() + "/").c_str(), 1);
  std::string path;
  {
    ReplayTempDir temp;
    path = temp.Path();
    EXPECT_EQ(fs::path(path).parent_path(), root.Path());
    std::ofstream(path + "/live-0.ts") << "x";
    fs::create_directory_symlink(root.Path(), path + "/link");
    temp.Remove();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(root.Path()));  // the link was not followed
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace brenic::engine::host
