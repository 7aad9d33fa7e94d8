/*
 * Exercises TransitionSpec. Every catalogue id must parse back to itself, and a table pins how
 * loose name, direction and colour text is normalised or rejected. Id is also checked for colours
 * set without parsing, and Ease for its linear and cubic curves.
 */
#include "core/transition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace brenic::engine {

// Defined in TransitionSpec's namespace rather than the anonymous one, so GoogleTest finds it by
// argument-dependent lookup. Failing expectations then print the fields instead of raw bytes.
void PrintTo(const TransitionSpec& s, std::ostream* os) {
  *os << "{kind " << static_cast<int>(s.Kind) << ", dir " << static_cast<int>(s.Dir) << ", " << s.R << ", " << s.G
      << ", " << s.B << ", cut at " << s.CutAt << "}";
}

namespace {

using Kind = TransitionKind;
using Dir = TransitionDir;
using Text = std::optional<std::string_view>;

// Id is the canonical form: parsing it yields a spec with the same Id. A "_transition" suffix is
// stripped before anything else, so it changes nothing.
TEST(TransitionSpecTest, EveryCatalogueIdRoundTrips) {
  for (std::string_view id : TransitionSpec::Catalogue) {
    const auto spec = TransitionSpec::Parse(id);
    ASSERT_TRUE(spec) << id;
    EXPECT_EQ(spec->Id(), id);
    EXPECT_EQ(TransitionSpec::Parse(std::string(id) + "_transition"), spec) << id;
  }
}

// Each row gives name, direction and colour text plus the expected spec and Id. Defaults: a null
// or blank name is a cut, wipe and sweep go right, slide and push go left, and zoom goes in.
// Stinger ignores direction and colour. For dip, colour beats direction, which beats black.
// "_wipe" is not split, because its underscore leads.
TEST(TransitionSpecTest, ParseTable) {
  const struct {
    Text name, dir, color;
    // nullopt means Parse must reject the row's input.
    std::optional<TransitionSpec> expected;
    // Null for rejected rows, which skips the Id check.
    const char* id;
  } cases[] = {
      {std::nullopt, {}, {}, TransitionSpec::CutSpec(), "cut"},
      {"  ", {}, {}, TransitionSpec::CutSpec(), "cut"},
      {"mix", {}, {}, TransitionSpec::FadeSpec(), "fade"},
      {" FADE ", {}, {}, TransitionSpec::FadeSpec(), "fade"},
      {"cut_transition", {}, {}, TransitionSpec::CutSpec(), "cut"},
      {"WIPE_transition", {}, {}, TransitionSpec{Kind::Wipe, Dir::Right, 0, 0, 0, 0.5f}, "wipe_right"},
      {"wipe", " Left ", {}, TransitionSpec{Kind::Wipe, Dir::Left, 0, 0, 0, 0.5f}, "wipe_left"},
      {"Slide", {}, {}, TransitionSpec{Kind::Slide, Dir::Left, 0, 0, 0, 0.5f}, "slide_left"},
      {"push", "down", {}, TransitionSpec{Kind::Push, Dir::Down, 0, 0, 0, 0.5f}, "push_down"},
      {"zoom", {}, {}, TransitionSpec{Kind::Zoom, Dir::In, 0, 0, 0, 0.5f}, "zoom_in"},
      {"zoom", "OUT", {}, TransitionSpec{Kind::Zoom, Dir::Out, 0, 0, 0, 0.5f}, "zoom_out"},
      {"sweep", {}, {}, TransitionSpec{Kind::Sweep, Dir::Right, 0, 0, 0, 0.5f}, "sweep"},
      {"sweep", "left", {}, TransitionSpec{Kind::Sweep, Dir::Left, 0, 0, 0, 0.5f}, "sweep_left"},
      {"sweep_left", {}, {}, TransitionSpec{Kind::Sweep, Dir::Left, 0, 0, 0, 0.5f}, "sweep_left"},
      {"stinger", "up", "#ffffff", TransitionSpec{Kind::Stinger, Dir::Left, 0, 0, 0, 0.5f}, "stinger"},
      {"dip", {}, {}, TransitionSpec{Kind::Dip, Dir::Left, 0, 0, 0, 0.5f}, "dip_black"},
      {"dip_white", {}, {}, TransitionSpec{Kind::Dip, Dir::Left, 1, 1, 1, 0.5f}, "dip_white"},
      {"dip", "white", {}, TransitionSpec{Kind::Dip, Dir::Left, 1, 1, 1, 0.5f}, "dip_white"},
      {"dip", "white", " Black", TransitionSpec{Kind::Dip, Dir::Left, 0, 0, 0, 0.5f}, "dip_black"},
      {"dip", {}, "#FF8000", TransitionSpec{Kind::Dip, Dir::Left, 1, 128 / 255.0f, 0, 0.5f}, "dip_#ff8000"},
      {"dip_#ff8000", {}, {}, TransitionSpec{Kind::Dip, Dir::Left, 1, 128 / 255.0f, 0, 0.5f}, "dip_#ff8000"},
      // White space is allowed around each two-digit pair, not instead of one.
      {"dip", {}, "  #ff 800 ", TransitionSpec{Kind::Dip, Dir::Left, 1, 8 / 255.0f, 0, 0.5f}, "dip_#ff0800"},
      {"dip", {}, "#f f ff", TransitionSpec{Kind::Dip, Dir::Left, 15 / 255.0f, 15 / 255.0f, 1, 0.5f}, "dip_#0f0fff"},
      {"dip", {}, "#ff  00", std::nullopt, nullptr},
      {"dip", {}, "#12345", std::nullopt, nullptr},
      {"dip", {}, "#1234567", std::nullopt, nullptr},
      {"dip", {}, "#12345g", std::nullopt, nullptr},
      {"dip", {}, "#+12345", std::nullopt, nullptr},
      {"dip", {}, "navy", std::nullopt, nullptr},
      {"dip", {}, "", std::nullopt, nullptr},
      {"zoom", "left", {}, std::nullopt, nullptr},
      {"wipe", "in", {}, std::nullopt, nullptr},
      {"slide", "out", {}, std::nullopt, nullptr},
      {"wipe", "", {}, std::nullopt, nullptr},
      {"wipe", "diagonal", {}, std::nullopt, nullptr},
      {"bogus", {}, {}, std::nullopt, nullptr},
      {"_transition", {}, {}, std::nullopt, nullptr},
      {"_wipe", {}, {}, std::nullopt, nullptr},
      // The name carries its direction only when no direction is given.
      {"wipe_left", "up", {}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // Absent fields print as <null>, so a failing row with a null input is told apart from one
    // with an empty string.
    SCOPED_TRACE(std::string(c.name.value_or("<null>")) + " / " + std::string(c.dir.value_or("<null>")) + " / " +
                 std::string(c.color.value_or("<null>")));
    const auto spec = TransitionSpec::Parse(c.name, c.dir, c.color);
    EXPECT_EQ(spec, c.expected);
    if (spec && c.id) {
      EXPECT_EQ(spec->Id(), c.id);
    }
  }
}

// Each component is scaled by 255, rounded half to even and clamped. So 2 prints ff, -1 prints 00,
// 0.1f prints 1a (25.5 to 26), and 0.999 prints ffffff rather than dip_white, which needs exact
// ones. The Up direction plays no part in a dip's Id.
TEST(TransitionSpecTest, IdOfColoursNotFromParse) {
  const struct {
    float r, g, b;
    const char* id;
  } cases[] = {
      {0.5f, 0, 1, "dip_#8000ff"},  // 127.5 rounds half to even
      {2, -1, 0.1f, "dip_#ff001a"},
      {1, 1, 0.999f, "dip_#ffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ((TransitionSpec{Kind::Dip, Dir::Up, c.r, c.g, c.b, 0.5f}).Id(), c.id);
}

// Cut, Fade, Dip and Stinger ease linearly. The motion kinds use a cubic ease-in-out: 4t³ below
// one half (0.25 gives 0.0625) and its mirror above (0.75 gives 0.9375). Input outside 0..1 is
// clamped first, but NaN comes back as NaN from either curve.
TEST(TransitionSpecTest, EaseTable) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const struct {
    Kind kind;
    float t, eased;
  } cases[] = {
      {Kind::Cut, 0.25f, 0.25f},     {Kind::Fade, 0.25f, 0.25f},   {Kind::Dip, 0.25f, 0.25f},
      {Kind::Stinger, 0.25f, 0.25f}, {Kind::Wipe, 0.25f, 0.0625f}, {Kind::Slide, 0.25f, 0.0625f},
      {Kind::Push, 0.25f, 0.0625f},  {Kind::Zoom, 0.25f, 0.0625f}, {Kind::Sweep, 0.25f, 0.0625f},
      {Kind::Wipe, 0.5f, 0.5f},      {Kind::Wipe, 0.75f, 0.9375f}, {Kind::Wipe, 1, 1},
      {Kind::Wipe, -3, 0},           {Kind::Wipe, 7, 1},           {Kind::Fade, -0.5f, 0},
      {Kind::Fade, 1e30f, 1},
  };
  for (const auto& c : cases) {
    // A default spec with only Kind set, so rows differ only in which curve applies.
    TransitionSpec spec;
    spec.Kind = c.kind;
    EXPECT_NEAR(spec.Ease(c.t), c.eased, 1e-6) << static_cast<int>(c.kind) << " at " << c.t;
  }
  for (Kind kind : {Kind::Fade, Kind::Wipe}) {
    TransitionSpec spec;
    spec.Kind = kind;
    EXPECT_TRUE(std::isnan(spec.Ease(kNaN)));
  }
}

}  // namespace
}  // namespace brenic::engine
