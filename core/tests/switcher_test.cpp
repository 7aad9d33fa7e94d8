/*
 * Checks Switcher, which keeps a scene list with program and preview indices and advances a
 * transition by one frame per Advance call. At the swap it exchanges program and preview and
 * notifies subscribers. Take starts a timed or stinger transition, TBar drives a manual one, and
 * SetPreview and ReplaceScenes change scenes. While a transition runs, some of these commands are
 * refused. SwitcherFixture records every program-changed event, and RunTake advances a take until
 * its swap so each timeline can be compared mix by mix.
 */
#include "core/switcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/layouts.h"
#include "core/tests/test_numbers.h"

namespace brenic::engine {
namespace {

using Kind = TransitionKind;
using Dir = TransitionDir;
using Event = std::pair<std::string, std::string>;

using testing_numbers::kNaN;
// Errors are compared against the switcher's own constants rather than copied text.
const std::string_view kInProgress = Switcher::kTransitionInProgress;
const std::string_view kNotFound = Switcher::kSceneNotFound;

// Scene i shows input i in full frame, so A, B and C show inputs 0, 1 and 2. Later checks rely on
// that mapping.
SceneList MakeScenes(std::vector<std::string> names) {
  SceneList scenes;
  int32_t input = 0;
  for (std::string& name : names)
    scenes.push_back(std::make_shared<const Scene>(Layouts::Full(std::move(name), input++)));
  return scenes;
}

// A switcher over scenes A, B, C (program A, preview B) at 30 fps that records its events.
struct SwitcherFixture {
  // The subscription is made in the constructor, so events from the very first take are recorded.
  explicit SwitcherFixture(std::vector<std::string> names = {"A", "B", "C"}, Rational rate = {30, 1})
      : switcher(MakeScenes(std::move(names)), rate) {
    switcher.SubscribeProgramChanged(
        [this](const std::string& pgm, const std::string& pvw) { events.emplace_back(pgm, pvw); });
  }
  Switcher switcher;
  std::vector<Event> events;
};

// An empty list, or one holding a null scene, throws invalid_argument. A new switcher has program
// at index 0 and preview at index 1, or index 0 when only one scene exists. It is idle with mix
// −1, and its frames report the manual style, which defaults to fade.
TEST(SwitcherTest, ConstructionRefusesAnEmptyListAndStartsIdle) {
  try {
    Switcher s({}, {30, 1});
    ADD_FAILURE() << "an empty list was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "at least one scene");
  }
  EXPECT_THROW(Switcher(SceneList{nullptr}, Rational{30, 1}), std::invalid_argument);

  const struct {
    std::vector<std::string> names;
    const char *program, *preview;
  } cases[] = {{{"Solo"}, "Solo", "Solo"}, {{"A", "B", "C"}, "A", "B"}};
  for (const auto& c : cases) {
    Switcher s(MakeScenes(c.names), {30, 1});
    EXPECT_EQ(s.ProgramName(), c.program);
    EXPECT_EQ(s.PreviewName(), c.preview);
    EXPECT_EQ(s.Scenes()->size(), c.names.size());
    EXPECT_FALSE(s.InTransition());
    EXPECT_EQ(s.MixPosition(), -1);
    EXPECT_EQ(s.CurrentStyle(), std::nullopt);
    EXPECT_EQ(s.ManualStyle(), TransitionSpec::FadeSpec());
    const SwitcherFrame f = s.Advance();
    EXPECT_EQ(f.Program->Name, c.program);
    EXPECT_EQ(f.Preview->Name, c.preview);
    EXPECT_EQ(f.Mix, -1);
    EXPECT_EQ(f.Style, TransitionSpec::FadeSpec());
  }
}

// Matching is exact in case and whitespace and returns the first index. No match gives −1,
// including for the empty name.
TEST(SwitcherTest, FindIsExactAndReturnsTheFirstMatch) {
  Switcher s(MakeScenes({"Cam", "cam", "Cam", "Cam "}), {30, 1});
  EXPECT_EQ(s.Find("Cam"), 0);
  EXPECT_EQ(s.Find("cam"), 1);
  EXPECT_EQ(s.Find("Cam "), 3);
  EXPECT_EQ(s.Find("CAM"), -1);
  EXPECT_EQ(s.Find(""), -1);
}

// Takes the transition and calls Advance until the swap (at most 200 calls). Returns the mixes
// of the calls before the swap; swap_call is the 1-based call that swapped.
std::vector<float> RunTake(SwitcherFixture& fx, const TransitionSpec& spec, double ms, int& swap_call) {
  EXPECT_EQ(fx.switcher.Take(spec, ms), std::nullopt);
  std::vector<float> mixes;
  swap_call = 0;
  for (int call = 1; call <= 200; ++call) {
    // Names are read before Advance so that the swap frame can be checked as an exchange of the
    // two.
    const std::string program = fx.switcher.ProgramName();
    const std::string preview = fx.switcher.PreviewName();
    const SwitcherFrame f = fx.switcher.Advance();
    // −1 marks the frame that swapped. From that frame on, the style shown is the manual style
    // again.
    if (f.Mix == -1) {
      swap_call = call;
      EXPECT_EQ(f.Program->Name, preview);
      EXPECT_EQ(f.Preview->Name, program);
      EXPECT_EQ(f.Style, TransitionSpec::FadeSpec());
      break;
    }
    EXPECT_EQ(f.Program->Name, program);
    EXPECT_EQ(f.Preview->Name, preview);
    EXPECT_EQ(f.Style, spec);
    EXPECT_EQ(fx.switcher.CurrentStyle(), spec);
    mixes.push_back(f.Mix);
  }
  return mixes;
}

// The frame count is duration × rate, rounded half to even with a minimum of 1, and call k shows
// k/frames. For example, 1000 ms at 30000/1001 is 29.97 frames, which gives 30; 2500/30 ms at 30
// is 2.5 frames, which gives 2, so the mixes are 0.5 and 1. Zero, negative and NaN durations all
// run one frame. A cut has no frames and swaps on the first call.
TEST(SwitcherTest, AutomaticTransitionTimelines) {
  const TransitionSpec fade = TransitionSpec::FadeSpec();
  const TransitionSpec wipe{Kind::Wipe, Dir::Left, 0, 0, 0, 0.5f};
  const TransitionSpec dip{Kind::Dip, Dir::Left, 1, 1, 1, 0.5f};
  const TransitionSpec cut = TransitionSpec::CutSpec();
  const std::vector<float> thirty_frames = [] {
    std::vector<float> mixes;
    // Linear steps 1/30, 2/30 … 1 for the 30-frame case.
    for (int k = 1; k <= 30; ++k) mixes.push_back(static_cast<float>(k / 30.0));
    return mixes;
  }();
  const struct {
    const char* what;
    Rational rate;
    TransitionSpec spec;
    double ms;
    std::vector<float> mixes;
  } cases[] = {
      {"1000 ms fade at 29.97 runs 30 frames", {30000, 1001}, fade, 1000, thirty_frames},
      {"10 ms fade runs 1 frame", {30000, 1001}, fade, 10, {1}},
      {"0 ms fade still runs 1 frame", {30, 1}, fade, 0, {1}},
      {"negative duration runs 1 frame", {30, 1}, fade, -500, {1}},
      {"NaN duration runs 1 frame", {30, 1}, fade, std::nan(""), {1}},
      {"a cut swaps on the first call", {30, 1}, cut, 1000, {}},
      {"a wipe is eased", {30, 1}, wipe, 4000.0 / 30, {0.0625f, 0.5f, 0.9375f, 1}},
      {"a dip is not eased", {30, 1}, dip, 4000.0 / 30, {0.25f, 0.5f, 0.75f, 1}},
      {"half a frame rounds to even (0 -> 1)", {30, 1}, fade, 500.0 / 30, {1}},
      {"2.5 frames round to 2", {30, 1}, fade, 2500.0 / 30, {0.5f, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitcherFixture fx({"A", "B", "C"}, c.rate);
    int swap_call = 0;
    const std::vector<float> mixes = RunTake(fx, c.spec, c.ms, swap_call);
    ASSERT_EQ(mixes.size(), c.mixes.size());
    for (size_t i = 0; i < mixes.size(); ++i) EXPECT_NEAR(mixes[i], c.mixes[i], 1e-6) << "call " << i + 1;
    // The swap comes one call after the last mix, so a cut swaps on call 1.
    EXPECT_EQ(swap_call, static_cast<int>(c.mixes.size()) + 1);
    EXPECT_EQ(fx.events, (std::vector<Event>{{"B", "A"}}));
    EXPECT_EQ(fx.switcher.ProgramName(), "B");
    EXPECT_EQ(fx.switcher.PreviewName(), "A");
    EXPECT_FALSE(fx.switcher.InTransition());
    // Once idle, further calls stay at −1 and raise no second event.
    EXPECT_EQ(fx.switcher.Advance().Mix, -1);
    EXPECT_EQ(fx.events.size(), 1u);
  }
}

// MixPosition gives the raw frame fraction, 1 of 4 frames = 0.25, not the eased value the push
// would draw. It reads 0 before the first Advance.
TEST(SwitcherTest, MixPositionIsTheUneasedFrameFraction) {
  SwitcherFixture fx;
  ASSERT_EQ(fx.switcher.Take({Kind::Push, Dir::Up, 0, 0, 0, 0.5f}, 4000.0 / 30), std::nullopt);
  EXPECT_EQ(fx.switcher.MixPosition(), 0);
  fx.switcher.Advance();
  EXPECT_EQ(fx.switcher.MixPosition(), 0.25f);
  // A second take during a running one is refused.
  ASSERT_EQ(fx.switcher.Take(TransitionSpec::CutSpec(), 0), kInProgress);

  SwitcherFixture cut;
  ASSERT_EQ(cut.switcher.Take(TransitionSpec::CutSpec(), 1000), std::nullopt);
  EXPECT_EQ(cut.switcher.MixPosition(), 0);  // no frames: 0, not a division by zero
}

// 100 ms at 30 fps is 3 frames, so call 4 swaps. Program and preview are the same scene and both
// report "Solo".
TEST(SwitcherTest, SingleSceneSwapsWithItself) {
  SwitcherFixture fx({"Solo"});
  int swap_call = 0;
  RunTake(fx, TransitionSpec::FadeSpec(), 100, swap_call);
  EXPECT_EQ(swap_call, 4);
  EXPECT_EQ(fx.events, (std::vector<Event>{{"Solo", "Solo"}}));
}

// A duration of 1e300 ms gives a frame count so large that each step stays near 0. The transition
// keeps running instead of overflowing or ending early.
TEST(SwitcherTest, HugeDurationKeepsRunningWithoutOverflow) {
  SwitcherFixture fx;
  ASSERT_EQ(fx.switcher.Take(TransitionSpec::FadeSpec(), 1e300), std::nullopt);
  for (int i = 0; i < 3; ++i) {
    const float mix = fx.switcher.Advance().Mix;
    EXPECT_GE(mix, 0);
    EXPECT_LT(mix, 1e-6);
  }
  EXPECT_TRUE(fx.switcher.InTransition());
}

// The T-bar position is used without easing, and the running transition keeps the manual style it
// began with. NaN changes nothing. A value at or below 0 abandons the transition without an event.
// A value at or above 1 leaves the swap to the next Advance, using the manual style set at that
// moment.
TEST(SwitcherTest, TBarMovesAbandonsAndCompletes) {
  SwitcherFixture fx;
  const TransitionSpec wipe{Kind::Wipe, Dir::Down, 0, 0, 0, 0.5f};
  fx.switcher.SetManualStyle(wipe);

  // 0.25 is used as it stands: no easing for the T-bar.
  ASSERT_EQ(fx.switcher.TBar(0.25f), std::nullopt);
  EXPECT_TRUE(fx.switcher.InTransition());
  EXPECT_EQ(fx.switcher.CurrentStyle(), wipe);
  fx.switcher.SetManualStyle(TransitionSpec::FadeSpec());  // the running style stays
  SwitcherFrame f = fx.switcher.Advance();
  EXPECT_EQ(f.Mix, 0.25f);
  EXPECT_EQ(f.Style, wipe);
  EXPECT_EQ(f.Program->Name, "A");

  // NaN moves nothing; a huge value is clamped to 1.
  ASSERT_EQ(fx.switcher.TBar(kNaN), std::nullopt);
  EXPECT_EQ(fx.switcher.MixPosition(), 0.25f);
  // Moving the T-bar again during its own transition is accepted.
  ASSERT_EQ(fx.switcher.TBar(0.5f), std::nullopt);
  EXPECT_EQ(fx.switcher.MixPosition(), 0.5f);

  // Back to 0: abandoned, no swap, no event.
  ASSERT_EQ(fx.switcher.TBar(-std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_FALSE(fx.switcher.InTransition());
  EXPECT_EQ(fx.switcher.MixPosition(), -1);
  f = fx.switcher.Advance();
  EXPECT_EQ(f.Mix, -1);
  EXPECT_EQ(f.Program->Name, "A");
  EXPECT_TRUE(fx.events.empty());

  // To 1 (1e30 clamps): the next Advance swaps with the style now set.
  ASSERT_EQ(fx.switcher.TBar(1e30f), std::nullopt);
  EXPECT_EQ(fx.switcher.MixPosition(), 1);
  EXPECT_EQ(fx.switcher.CurrentStyle(), TransitionSpec::FadeSpec());
  // The swap has not happened yet; only Advance performs it.
  EXPECT_EQ(fx.switcher.ProgramName(), "A");
  f = fx.switcher.Advance();
  EXPECT_EQ(f.Mix, -1);
  EXPECT_EQ(f.Program->Name, "B");
  EXPECT_EQ(f.Preview->Name, "A");
  EXPECT_EQ(fx.events, (std::vector<Event>{{"B", "A"}}));
  EXPECT_FALSE(fx.switcher.InTransition());
}

// A cut or a stinger cannot be driven by a position, so fade is stored in their place. Other
// styles, with their parameters, are stored as given.
TEST(SwitcherTest, ManualStyleStoresPositionDrivenStylesOnly) {
  const TransitionSpec zoom{Kind::Zoom, Dir::Out, 0, 0, 0, 0.5f};
  const TransitionSpec dip{Kind::Dip, Dir::Left, 0.2f, 0.4f, 0.6f, 0.5f};
  const struct {
    TransitionSpec in, stored;
  } cases[] = {
      {TransitionSpec::CutSpec(), TransitionSpec::FadeSpec()},
      {{Kind::Stinger, Dir::Left, 0, 0, 0, 0.3f}, TransitionSpec::FadeSpec()},
      {zoom, zoom},
      {dip, dip},
  };
  for (const auto& c : cases) {
    SwitcherFixture fx;
    fx.switcher.SetManualStyle(c.in);
    EXPECT_EQ(fx.switcher.ManualStyle(), c.stored);
  }
}

// Idle accepts everything. An automatic take refuses take, T-bar and preview changes. A manual
// T-bar refuses take and preview changes but accepts further T-bar moves. An unknown name gives
// not-found in every mode.
TEST(SwitcherTest, RefusalMatrix) {
  enum class Mode { Idle, Auto, Manual };
  const struct {
    Mode mode;
    Switcher::Error take, tbar, preview_known, preview_unknown;
  } cases[] = {
      {Mode::Idle, std::nullopt, std::nullopt, std::nullopt, kNotFound},
      {Mode::Auto, kInProgress, kInProgress, kInProgress, kNotFound},
      {Mode::Manual, kInProgress, std::nullopt, kInProgress, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const auto enter = [&](SwitcherFixture& fx) {
      if (c.mode == Mode::Auto) {
        ASSERT_EQ(fx.switcher.Take(TransitionSpec::FadeSpec(), 1000), std::nullopt);
      }
      if (c.mode == Mode::Manual) {
        ASSERT_EQ(fx.switcher.TBar(0.4f), std::nullopt);
      }
    };
    {
      SwitcherFixture fx;
      enter(fx);
      EXPECT_EQ(fx.switcher.Take(TransitionSpec::FadeSpec(), 500), c.take);
    }
    {
      SwitcherFixture fx;
      enter(fx);
      EXPECT_EQ(fx.switcher.TBar(0.7f), c.tbar);
    }
    {
      SwitcherFixture fx;
      enter(fx);
      EXPECT_EQ(fx.switcher.SetPreview("nope"), c.preview_unknown);  // the name is checked first
      EXPECT_EQ(fx.switcher.SetPreview("C"), c.preview_known);
      // The preview changes only when the command was accepted; otherwise it stays B.
      EXPECT_EQ(fx.switcher.PreviewName(), c.preview_known ? "B" : "C");
    }
  }
  SwitcherFixture fx;
  EXPECT_EQ(fx.switcher.SetPreview("A"), std::nullopt);  // preview may equal program
  EXPECT_EQ(fx.switcher.PreviewName(), "A");
}

// ReplaceScenes looks up program and preview by name in the new list and falls back to index 0 for
// a name that is gone. It also ends any transition without a swap or event. For example, in {"X",
// "B", "A"} program A becomes index 2 and preview B index 1.
TEST(SwitcherTest, ReplaceScenesFindsBothScenesAgainAndDropsTheTransition) {
  enum class Mode { Idle, Auto, Manual };
  const struct {
    Mode mode;
    std::vector<std::string> names;
    const char *program, *preview;
  } cases[] = {
      {Mode::Idle, {"X", "B", "A"}, "A", "B"},
      {Mode::Auto, {"B", "Y", "A"}, "A", "B"},
      {Mode::Manual, {"A", "Z"}, "A", "A"},  // preview gone: index 0
      {Mode::Idle, {"Q", "R"}, "Q", "Q"},    // both gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    SwitcherFixture fx;
    if (c.mode == Mode::Auto) {
      ASSERT_EQ(fx.switcher.Take(TransitionSpec::FadeSpec(), 1000), std::nullopt);
    }
    if (c.mode == Mode::Manual) {
      ASSERT_EQ(fx.switcher.TBar(0.6f), std::nullopt);
    }
    const SwitcherFrame before = fx.switcher.Advance();
    fx.switcher.ReplaceScenes(MakeScenes(c.names));
    EXPECT_FALSE(fx.switcher.InTransition());
    EXPECT_EQ(fx.switcher.ProgramName(), c.program);
    EXPECT_EQ(fx.switcher.PreviewName(), c.preview);
    const SwitcherFrame after = fx.switcher.Advance();
    EXPECT_EQ(after.Mix, -1);
    EXPECT_EQ(after.Program->Name, c.program);
    EXPECT_TRUE(fx.events.empty());
    // The earlier frame still owns its scenes although the list that held them is gone.
    EXPECT_EQ(before.Program->Name, "A");
    // B showed input 1, which proves the old scene object is still alive.
    EXPECT_EQ(before.Preview->Layers, std::vector<Layer>{Layer::FullFrame(1)});
  }

  SwitcherFixture fx;
  const auto listed = fx.switcher.Scenes();
  fx.switcher.ReplaceScenes(MakeScenes({"Only"}));
  EXPECT_EQ(listed->size(), 3u);  // an earlier listing is a snapshot
  EXPECT_EQ(fx.switcher.Scenes()->size(), 1u);
  // Empty or null-holding lists throw and leave the previous list in place.
  EXPECT_THROW(fx.switcher.ReplaceScenes({}), std::invalid_argument);
  EXPECT_THROW(fx.switcher.ReplaceScenes({nullptr}), std::invalid_argument);
  EXPECT_EQ(fx.switcher.Scenes()->size(), 1u);
  EXPECT_EQ(fx.switcher.ProgramName(), "Only");
}

// A stinger take of 2 s at 30 fps is 60 frames; the timed estimate reaches 1 at frame 90.
TEST(SwitcherTest, StingerTimelines) {
  // 2000 ms at 30 fps gives 60 frames, and the silent case swaps on call 91, 30 frames (one
  // second) past the take's length. The shown position is the largest report so far, capped at 1.
  // A report of 1 shows mix 1, and the swap follows on the next call.
  const TransitionSpec stinger{Kind::Stinger, Dir::Left, 0, 0, 0, 0.3f};
  const struct {
    const char* what;
    std::vector<float> reports;    // the function's results in turn; the last one repeats
    std::vector<float> positions;  // StingerPos after each call before the swap (checked up to its size)
    int swap_call;
  } cases[] = {
      {"a silent player ends one second late", {0}, {0, 0, 0}, 91},
      {"a finished player swaps on the next call", {1}, {1}, 2},
      {"a falling report never moves back", {0.6f, 0.2f, 0.1f}, {0.6f, 0.6f, 0.6f}, 91},
      {"reports above 1 are clamped", {0.5f, 7}, {0.5f, 1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitcherFixture fx;
    size_t calls = 0;
    // Returns each report in turn, then keeps repeating the last one.
    const auto progress = [&] { return c.reports[std::min(calls++, c.reports.size() - 1)]; };
    ASSERT_EQ(fx.switcher.Take(stinger, 2000, progress), std::nullopt);
    int swap_call = 0;
    for (int call = 1; call <= 200 && swap_call == 0; ++call) {
      const SwitcherFrame f = fx.switcher.Advance();
      if (f.Mix == -1) {
        swap_call = call;
        break;
      }
      EXPECT_EQ(fx.switcher.MixPosition(), f.Mix);  // identity easing for a stinger
      EXPECT_EQ(f.Style, stinger);
      if (static_cast<size_t>(call) <= c.positions.size()) {
        EXPECT_EQ(f.Mix, c.positions[call - 1]) << call;
      }
    }
    EXPECT_EQ(swap_call, c.swap_call);
    // The function is called on every Advance, including the one that swaps, so the call count
    // equals the swap call.
    EXPECT_EQ(calls, static_cast<size_t>(c.swap_call));  // once per tick, the swapping tick included
    EXPECT_EQ(fx.events, (std::vector<Event>{{"B", "A"}}));
  }
}

// A cut never stores the progress function. A stinger holds it until the transition completes or
// ReplaceScenes drops it, which the shared token's use count shows.
TEST(SwitcherTest, StingerFunctionIsReleasedAndSkippedForACut) {
  SwitcherFixture fx;
  auto token = std::make_shared<int>(0);
  ASSERT_EQ(fx.switcher.Take(TransitionSpec::CutSpec(), 2000, [token] { return 0.5f; }), std::nullopt);
  EXPECT_EQ(token.use_count(), 1);  // a cut takes no function
  EXPECT_EQ(fx.switcher.Advance().Mix, -1);

  // Although 100 ms is 3 frames, a report of 1 gives mix 1 on the first call and the swap on the
  // second.
  ASSERT_EQ(fx.switcher.Take({Kind::Stinger, Dir::Left, 0, 0, 0, 0.5f}, 100, [token] { return 1.0f; }), std::nullopt);
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(fx.switcher.Advance().Mix, 1);
  EXPECT_EQ(fx.switcher.Advance().Mix, -1);
  EXPECT_EQ(token.use_count(), 1);  // dropped on completion

  ASSERT_EQ(fx.switcher.Take({Kind::Stinger, Dir::Left, 0, 0, 0, 0.5f}, 100, [token] { return 0.0f; }), std::nullopt);
  fx.switcher.ReplaceScenes(MakeScenes({"A", "B"}));
  EXPECT_EQ(token.use_count(), 1);  // dropped with the transition
}

// A NaN report leaves a NaN position (the command layer never sends one), but never a transition
// that cannot end.
TEST(SwitcherTest, StingerNaNReportPropagates) {
  SwitcherFixture fx;
  ASSERT_EQ(fx.switcher.Take({Kind::Stinger, Dir::Left, 0, 0, 0, 0.5f}, 2000, [] { return kNaN; }), std::nullopt);
  EXPECT_TRUE(std::isnan(fx.switcher.Advance().Mix));
  EXPECT_TRUE(std::isnan(fx.switcher.MixPosition()));
  EXPECT_TRUE(fx.switcher.InTransition());
  // The frame count still ends it, on the same call as for a silent player.
  int swap_call = 0;
  // The loop counts from 2 because the first Advance already ran above.
  for (int call = 2; call <= 200 && swap_call == 0; ++call) {
    if (fx.switcher.Advance().Mix == -1) swap_call = call;
  }
  EXPECT_EQ(swap_call, 91);
  EXPECT_FALSE(fx.switcher.InTransition());
  EXPECT_EQ(fx.events, (std::vector<Event>{{"B", "A"}}));
}

// Handlers run after the swap, in subscription order, and see the new state: the program equals
// the name passed and no transition is running. A null handler is ignored.
TEST(SwitcherTest, HandlersMayCallBackIntoTheSwitcher) {
  Switcher s(MakeScenes({"A", "B"}), {30, 1});
  std::vector<std::string> seen;
  s.SubscribeProgramChanged([&](const std::string& pgm, const std::string&) {
    seen.push_back(s.ProgramName() + "=" + pgm);
    EXPECT_FALSE(s.InTransition());
  });
  s.SubscribeProgramChanged([&](const std::string&, const std::string&) {
    // A second handler starts the next take from inside the event.
    EXPECT_EQ(s.Take(TransitionSpec::CutSpec(), 0), std::nullopt);
  });
  s.SubscribeProgramChanged(nullptr);  // ignored
  ASSERT_EQ(s.Take(TransitionSpec::CutSpec(), 0), std::nullopt);
  EXPECT_EQ(s.Advance().Program->Name, "B");
  // The cut taken inside the event swaps on this next Advance, bringing A back and raising a
  // second event.
  EXPECT_EQ(s.Advance().Program->Name, "A");
  EXPECT_EQ(seen, (std::vector<std::string>{"B=B", "A=A"}));
}

}  // namespace
}  // namespace brenic::engine
