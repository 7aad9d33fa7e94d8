// The switcher and stinger commands against a recording target over a real switcher: every
// argument failure with its code and message and no change, the values that reach the switcher,
// the stinger's cut point, duration and progress, and the state keys raised.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "host/commands/switcher_commands.h"
#include "host/tests/fake_switcher_target.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using Keys = std::vector<std::vector<std::string>>;

// The target is shared with the commands, so every call and raised key they make is visible to the
// test through target_.
class SwitcherCommandsTest : public ::testing::Test {
 protected:
  // An empty data string sends no argument (nullptr); anything else is parsed as JSON.
  control::ApiResult Run(std::string_view type, std::string_view data = "") {
    if (data.empty()) return commands_.Handle(type, nullptr);
    const json::value value = json::parse(data);
    return commands_.Handle(type, &value);
  }

  std::shared_ptr<testing::FakeSwitcherTarget> target_ = std::make_shared<testing::FakeSwitcherTarget>();
  SwitcherCommands commands_{target_};
};

// Message is optional so a row can expect no message at all.
struct SwitcherRefusal {
  std::string_view Type;
  std::string_view Data;
  std::string Code;
  std::optional<std::string> Message;
};

// A 0.1 s stinger is loaded so the stinger take gets past the "no stinger" check and is refused
// for its length. A scene must be a string under the exact key "scene". A transition must have a
// known name, "dir" and "color". ms must be finite and in 0..10000, so -0.5 is refused and not
// rounded, and a stinger take checks ms as well. pos must be a number in 0..1. The file must be a
// full path without "..", non-empty and free of control characters.
TEST_F(SwitcherCommandsTest, ArgumentFailuresAnswerTheirCodeAndChangeNothing) {
  target_->stinger_media = SwitcherTarget::StingerMedia{"/clips/s.mov", 0.1};
  const std::vector<SwitcherRefusal> rows{
      {"preview", "", "bad_request", "scene required"},
      {"preview", R"({"scene":5})", "bad_request", "scene required"},
      {"preview", R"({"Scene":"B"})", "bad_request", "scene required"},
      {"take", R"({"kind":"bogus"})", "unsupported_transition", "unknown transition 'bogus'"},
      {"take", R"({"kind":"wipe","dir":"in"})", "unsupported_transition", "unknown transition 'wipe'"},
      {"take", R"({"kind":"dip","color":"red"})", "unsupported_transition", "unknown transition 'dip'"},
      {"take", R"({"kind":"fade","ms":-1})", "out_of_range", "ms 0..10000"},
      {"take", R"({"kind":"fade","ms":-0.5})", "out_of_range", "ms 0..10000"},
      {"take", R"({"kind":"fade","ms":10001})", "out_of_range", "ms 0..10000"},
      {"take", R"({"kind":"fade","ms":1e400})", "out_of_range", "ms 0..10000"},
      {"take", R"({"kind":"fade","ms":-1e400})", "out_of_range", "ms 0..10000"},
      {"take", R"({"kind":"stinger","ms":20000})", "out_of_range", "ms 0..10000"},
      // A stinger of 0.1 s is too short to carry a cut.
      {"take", R"({"kind":"stinger"})", "stinger_empty", "choose a stinger video first"},
      {"tbar", "", "out_of_range", "pos 0..1"},
      {"tbar", R"({"pos":"0.5"})", "out_of_range", "pos 0..1"},
      {"tbar", R"({"pos":-0.01})", "out_of_range", "pos 0..1"},
      {"tbar", R"({"pos":1.01})", "out_of_range", "pos 0..1"},
      {"tbar", R"({"pos":1e400})", "out_of_range", "pos 0..1"},
      {"tbar", R"({"pos":0.5,"kind":"bogus"})", "unsupported_transition", "unknown transition 'bogus'"},
      {"stingerSet", R"({"file":"a.mov"})", "bad_request", "file: a full path"},
      {"stingerSet", R"({"file":"/clips/../s.mov","cutMs":300})", "bad_request", "file: a full path"},
      {"stingerSet", R"({"file":"","cutMs":300})", "bad_request", "file: a full path"},
      {"stingerSet", R"({"file":"/clips/s\u0001.mov"})", "bad_request", "file: a full path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Type) + " " + std::string(row.Data));
    const auto result = Run(row.Type, row.Data);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Code, row.Code);
    EXPECT_EQ(result.Message, row.Message);
    // front() is streamed only when the expectation fails, that is when Calls() is not empty.
    EXPECT_TRUE(target_->Calls().empty()) << target_->Calls().front();
    EXPECT_TRUE(target_->Raised().empty());
  }
  // After all refusals the switcher is untouched: program "A", no transition, and the default 500
  // ms cut.
  EXPECT_EQ(target_->Real().ProgramName(), "A");
  EXPECT_FALSE(target_->Real().InTransition());
  EXPECT_EQ(target_->StingerCutMs(), 500);
}

// Without a stinger player, stingerSet answers unsupported_transition and a stinger take answers
// stinger_empty, and neither reaches the target.
TEST_F(SwitcherCommandsTest, NoStingerPlayerRefusesTheStingerCommands) {
  target_->has_stinger = false;
  auto result = Run("stingerSet", R"({"cutMs":100})");
  EXPECT_EQ(result.Code, "unsupported_transition");
  EXPECT_EQ(result.Message, "this engine has no stinger player");
  result = Run("take", R"({"kind":"stinger"})");
  EXPECT_EQ(result.Code, "stinger_empty");
  EXPECT_TRUE(target_->Calls().empty());
  // Clearing without a player changes nothing but still answers.
  EXPECT_TRUE(Run("stingerClear").Ok);
  EXPECT_TRUE(target_->Calls().empty());
}

struct TakeValue {
  std::string_view Data;
  std::string Id;
  double Ms;
};

// Each row starts from a cleared target. No kind gives a cut; a missing or non-numeric ms gives
// 500; 250.5 is kept as it is. The transition id joins kind and dir or color, such as "wipe_right"
// or "dip_#ff8000". Only stinger takes carry a progress function, each take ends with
// AutoPlayIncoming, and "mix" is raised. The 400-frame loop lets the take finish before the next
// row.
TEST_F(SwitcherCommandsTest, TakeValuesReachTheSwitcher) {
  // Values of the wrong JSON type count as absent; data that is no object gives the defaults.
  const std::vector<TakeValue> rows{
      {"", "cut", 500},
      {R"([1,2])", "cut", 500},
      {R"("fade")", "cut", 500},
      {R"({"kind":"fade","ms":"300"})", "fade", 500},
      {R"({"kind":"fade","ms":300})", "fade", 300},
      {R"({"kind":"fade","ms":0})", "fade", 0},
      {R"({"kind":"fade","ms":10000})", "fade", 10000},
      {R"({"kind":"wipe","dir":"right","ms":250.5})", "wipe_right", 250.5},
      {R"({"kind":"dip","color":"#ff8000"})", "dip_#ff8000", 500},
      {R"({"kind":"zoom","dir":"out"})", "zoom_out", 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Data));
    target_->Clear();
    const auto result = Run("take", row.Data);
    ASSERT_TRUE(result.Ok) << result.Code.value_or("");
    const auto takes = target_->Takes();
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].Spec.Id(), row.Id);
    EXPECT_EQ(takes[0].Ms, row.Ms);
    EXPECT_FALSE(takes[0].Progress);
    EXPECT_EQ(target_->Calls().back(), "AutoPlayIncoming");
    EXPECT_EQ(target_->Raised(), (Keys{{"mix"}}));
    // Let the switcher finish: a cut or a transition completes within its frames.
    for (int i = 0; i < 400 && target_->Real().InTransition(); ++i) target_->Real().Advance();
    ASSERT_FALSE(target_->Real().InTransition());
  }
}

// An unknown scene answers scene_not_found with no message and raises nothing; a known one becomes
// the preview and raises "pvw" and "tally".
TEST_F(SwitcherCommandsTest, PreviewAndTakeFollowTheSwitcher) {
  auto result = Run("preview", R"({"scene":"Z"})");
  EXPECT_EQ(result.Code, "scene_not_found");
  EXPECT_FALSE(result.Message);
  EXPECT_TRUE(target_->Raised().empty());

  ASSERT_TRUE(Run("preview", R"({"scene":"C"})").Ok);
  EXPECT_EQ(target_->Real().PreviewName(), "C");
  EXPECT_EQ(target_->Raised(), (Keys{{"pvw", "tally"}}));

  target_->Clear();
  ASSERT_TRUE(Run("take", R"({"kind":"fade","ms":1000})").Ok);
  // A second take while the first runs is refused by the switcher: no auto-play, no key.
  result = Run("take", R"({"kind":"fade","ms":300})");
  EXPECT_EQ(result.Code, "transition_in_progress");
  EXPECT_FALSE(result.Message);
  EXPECT_EQ(target_->Raised(), (Keys{{"mix"}}));
  const auto calls = target_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "AutoPlayIncoming"), 1);
  // tbarEnd during an automatic transition is refused too.
  EXPECT_EQ(Run("tbarEnd").Code, "transition_in_progress");
}

// The first move with a style sets the manual style, moves the bar by pos converted to float and
// auto-plays the incoming input, raising "mix" and "tbarStyle".
TEST_F(SwitcherCommandsTest, TBarStartsOnceAndAnnouncesItsStyle) {
  ASSERT_TRUE(Run("tbar", R"({"pos":0.3,"kind":"wipe","dir":"up"})").Ok);
  EXPECT_EQ(target_->Real().ManualStyle().Id(), "wipe_up");
  EXPECT_EQ(target_->Calls(), (std::vector<std::string>{"SetManualStyle wipe_up", "TBar " + std::to_string(0.3f),
                                                        "AutoPlayIncoming"}));
  EXPECT_EQ(target_->Raised(), (Keys{{"mix", "tbarStyle"}}));
  EXPECT_TRUE(target_->Real().InTransition());

  // Moving an already running T-bar starts nothing new.
  target_->Clear();
  ASSERT_TRUE(Run("tbar", R"({"pos":0.6})").Ok);
  EXPECT_EQ(target_->Calls(), (std::vector<std::string>{"TBar " + std::to_string(0.6f)}));
  EXPECT_EQ(target_->Raised(), (Keys{{"mix"}}));

  // Released below half: back to no transition; above half: the program changes.
  target_->Clear();
  // Ending below half sends the bar back to 0 and program stays "A"; ending with no pos from 0.2
  // completes the change to "B".
  ASSERT_TRUE(Run("tbarEnd", R"({"pos":0.4})").Ok);
  EXPECT_EQ(target_->Calls(), (std::vector<std::string>{"TBar " + std::to_string(0.0f)}));
  target_->Real().Advance();
  EXPECT_EQ(target_->Real().ProgramName(), "A");
  ASSERT_TRUE(Run("tbar", R"({"pos":0.2})").Ok);
  ASSERT_TRUE(Run("tbarEnd").Ok);
  target_->Real().Advance();
  EXPECT_EQ(target_->Real().ProgramName(), "B");

  // A style changed before the switcher refuses the move is still announced.
  ASSERT_TRUE(Run("take", R"({"kind":"fade","ms":2000})").Ok);
  target_->Clear();
  const auto result = Run("tbar", R"({"pos":0.5,"kind":"push","dir":"left"})");
  EXPECT_EQ(result.Code, "transition_in_progress");
  EXPECT_EQ(target_->Raised(), (Keys{{"tbarStyle"}}));
  EXPECT_EQ(target_->Real().ManualStyle().Id(), "push_left");
}

struct StingerRow {
  double Duration;
  double CutMs;
  float CutAt;
  double Ms;
};

// Each row's numbers: a 3 s clip with a 500 ms cut gives 500/3000 and 3000 ms; a 20 s clip gives
// 0.025 and ms capped at 10000; a cut of 0 is raised to 0.02; 10000 ms over 5 s would be 2.0 and
// is held at 0.98; 100 ms over 0.2 s gives 0.5 and 200 ms. The "ms":200 in the request never
// changes the length.
TEST_F(SwitcherCommandsTest, StingerTakeCutPointAndLength) {
  // The cut point is the cut time over the clip, kept within 2..98 %; the take lasts the clip,
  // at most 10 s, whatever "ms" says.
  const std::vector<StingerRow> rows{
      {3.0, 500, 500.0f / 3000.0f, 3000},
      {20.0, 500, 0.025f, 10000},
      {3.0, 0, 0.02f, 3000},
      {5.0, 10000, 0.98f, 5000},
      {0.2, 100, 0.5f, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Duration);
    target_->Clear();
    target_->stinger_media = SwitcherTarget::StingerMedia{"/clips/s.mov", row.Duration};
    target_->SetStingerCutMs(row.CutMs);
    // Cleared again so the SetStingerCutMs call is not in the list and Calls holds only the take's
    // four calls.
    target_->Clear();
    const auto result = Run("take", R"({"kind":"stinger","ms":200})");
    ASSERT_TRUE(result.Ok) << result.Code.value_or("");
    const auto takes = target_->Takes();
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].Spec.Kind, TransitionKind::Stinger);
    EXPECT_NEAR(takes[0].Spec.CutAt, row.CutAt, 1e-6);
    EXPECT_EQ(takes[0].Ms, row.Ms);
    EXPECT_EQ(target_->Calls(),
              (std::vector<std::string>{"Arm", "Take stinger", "PlayStinger", "AutoPlayIncoming"}));
    EXPECT_TRUE(target_->StingerArmed());
    EXPECT_EQ(target_->Raised(), (Keys{{"mix"}}));
    // What the program change does when the stinger ends.
    target_->Real().TBar(0);
    while (target_->Real().InTransition()) target_->Real().Advance();
    target_->SetStingerArmed(false);
  }
}

// Progress is position over duration, so 1.0 s of a 4.0 s clip is 0.25, and an ended player gives
// 1.0.
TEST_F(SwitcherCommandsTest, StingerProgressFollowsThePlayThatTheTakeStarted) {
  target_->stinger_media = SwitcherTarget::StingerMedia{"/clips/s.mov", 4.0};
  // The player still shows the end of an earlier play.
  target_->ended = true;
  target_->position = 4.0;
  ASSERT_TRUE(Run("take", R"({"kind":"stinger"})").Ok);
  const auto progress = target_->Takes().at(0).Progress;
  ASSERT_TRUE(progress);
  target_->ended = false;
  target_->position = 1.0;
  EXPECT_FLOAT_EQ(progress(), 0.25f);
  target_->position = 3.0;
  EXPECT_FLOAT_EQ(progress(), 0.75f);
  target_->ended = true;
  EXPECT_FLOAT_EQ(progress(), 1.0f);

  // Before the take's play begins the old end does not count.
  EXPECT_FLOAT_EQ(SwitcherCommands::StingerProgress({4.0, true, 7}, 7, 4.0), 0.0f);
  EXPECT_FLOAT_EQ(SwitcherCommands::StingerProgress({2.0, false, 8}, 7, 4.0), 0.5f);
}

// A stinger take refused by a running fade makes no call at all, not even Arm, so the stinger is
// left unarmed.
TEST_F(SwitcherCommandsTest, StingerTakeRefusedWhileATransitionRunsStaysUnarmed) {
  target_->stinger_media = SwitcherTarget::StingerMedia{"/clips/s.mov", 2.0};
  ASSERT_TRUE(Run("take", R"({"kind":"fade","ms":1000})").Ok);
  target_->Clear();
  const auto result = Run("take", R"({"kind":"stinger"})");
  EXPECT_EQ(result.Code, "transition_in_progress");
  EXPECT_FALSE(result.Message);
  EXPECT_FALSE(target_->StingerArmed());
  EXPECT_TRUE(target_->Calls().empty());
}

// cutMs is clamped to 0..10000: 20000 answers 10000, -5 gives 0 and 1e400 gives 10000. With a
// file, the cut is set both before and after the load.
TEST_F(SwitcherCommandsTest, StingerSetLoadsClampsAndAnnounces) {
  auto result = Run("stingerSet", R"({"file":"/clips/s.mov","cutMs":20000})");
  ASSERT_TRUE(result.Ok);
  EXPECT_EQ(result.Data, (json::value(json::object{{"cutMs", 10000.0}})));
  EXPECT_EQ(target_->Calls(), (std::vector<std::string>{"SetStingerCutMs " + std::to_string(10000.0),
                                                        "LoadStinger /clips/s.mov",
                                                        "SetStingerCutMs " + std::to_string(10000.0)}));
  EXPECT_EQ(target_->Raised(), (Keys{{"stinger"}}));

  target_->Clear();
  ASSERT_TRUE(Run("stingerSet", R"({"cutMs":-5})").Ok);
  EXPECT_EQ(target_->StingerCutMs(), 0);
  ASSERT_TRUE(Run("stingerSet", R"({"cutMs":1e400})").Ok);
  EXPECT_EQ(target_->StingerCutMs(), 10000);

  // A failing load answers the player's code with what the load said, and still announces the cut.
  target_->Clear();
  target_->load_code = "media_unreadable";
  target_->load_message = "no video or audio in the file";
  result = Run("stingerSet", R"({"file":"/clips/bad.mov","cutMs":700})");
  EXPECT_EQ(result.Code, "media_unreadable");
  EXPECT_EQ(result.Message, "no video or audio in the file");
  EXPECT_EQ(target_->StingerCutMs(), 700);
  EXPECT_EQ(target_->Raised(), (Keys{{"stinger"}}));
  target_->load_code = "file_not_found";
  target_->load_message.reset();
  // With no load message, the message repeats the code.
  result = Run("stingerSet", R"({"file":"/clips/none.mov"})");
  EXPECT_EQ(result.Code, "file_not_found");
  EXPECT_EQ(result.Message, "file_not_found");
}

// While a stinger take is armed, a set with a file is refused yet still raises "stinger", a clear
// is refused, and neither loads nor ejects.
TEST_F(SwitcherCommandsTest, ArmedStingerKeepsItsFileUntilTheTransitionEnds) {
  target_->stinger_media = SwitcherTarget::StingerMedia{"/clips/s.mov", 2.0};
  ASSERT_TRUE(Run("take", R"({"kind":"stinger"})").Ok);
  target_->Clear();
  auto result = Run("stingerSet", R"({"file":"/clips/t.mov","cutMs":900})");
  EXPECT_EQ(result.Code, "transition_in_progress");
  EXPECT_EQ(target_->Raised(), (Keys{{"stinger"}}));
  EXPECT_EQ(Run("stingerClear").Code, "transition_in_progress");
  auto calls = target_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "LoadStinger /clips/t.mov"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EjectStinger"), 0);
  // The cut point alone may change mid-take: it applies to the next one.
  ASSERT_TRUE(Run("stingerSet", R"({"cutMs":300})").Ok);

  // Once the transition ended (armed or not), clearing ejects.
  target_->Real().TBar(0);
  while (target_->Real().InTransition()) target_->Real().Advance();
  target_->Clear();
  ASSERT_TRUE(Run("stingerClear").Ok);
  EXPECT_EQ(target_->Calls(), (std::vector<std::string>{"EjectStinger"}));
  EXPECT_EQ(target_->Raised(), (Keys{{"stinger"}}));
}

}  // namespace
}  // namespace brenic::engine::host
