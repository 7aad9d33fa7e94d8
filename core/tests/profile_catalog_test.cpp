/*
 * Checks ProfileCatalog. All must list four profiles whose Level equals their position, each with
 * a fixed canvas, input count, preview divisor, antialias flag and description. Parse must accept
 * only those names, ignoring ASCII case.
 */
#include "core/profile_catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace brenic::engine {
namespace {

TEST(ProfileCatalogTest, ListsTheFourProfilesInOrder) {
  // Expected values for each profile, in the order All returns them.
  struct Row {
    const char* name;
    const char* canvas;
    int inputs, divisor;
    bool antialias;
    const char* description;
  };
  const Row rows[] = {
      {"Economy", "1280x720@30", 2, 2, false, "720p30, 2 live inputs, half-size preview"},
      {"Balanced", "1920x1080@30", 4, 2, true, "1080p30, 4 live inputs, half-size preview"},
      {"High", "1920x1080@60", 4, 2, true, "1080p60, 4 live inputs, half-size preview"},
      {"Ultra", "1920x1080@60", 8, 1, true, "1080p60, 8 live inputs, full-size preview"},
  };
  const auto all = ProfileCatalog::All();
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The enum value doubles as the index into All.
    EXPECT_EQ(static_cast<size_t>(all[i].Level), i);
    EXPECT_EQ(all[i].Name(), rows[i].name);
    EXPECT_EQ(all[i].Canvas(), rows[i].canvas);
    EXPECT_EQ(all[i].Inputs, rows[i].inputs);
    EXPECT_EQ(all[i].PreviewDivisor, rows[i].divisor);
    EXPECT_EQ(all[i].OverlayAntialias, rows[i].antialias);
    EXPECT_EQ(all[i].Description, rows[i].description);
  }
}

// Parse accepts only whole names. A trailing space, a prefix or an empty string gives nullopt.
TEST(ProfileCatalogTest, ParseIgnoresAsciiCaseAndRejectsOtherNames) {
  struct Case {
    const char* text;
    std::optional<ProfileLevel> level;
  };
  const Case cases[] = {
      {"ultra", ProfileLevel::Ultra}, {"ULTRA", ProfileLevel::Ultra},
      {"economy", ProfileLevel::Economy}, {"bAlAnCeD", ProfileLevel::Balanced},
      {"High", ProfileLevel::High}, {"4k", std::nullopt}, {"", std::nullopt},
      {"ultra ", std::nullopt}, {"ultr", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const auto profile = ProfileCatalog::Parse(c.text);
    // Presence must match before the level is compared, so a wrong nullopt fails without
    // dereferencing.
    ASSERT_EQ(profile.has_value(), c.level.has_value());
    if (profile) {
      EXPECT_EQ(profile->Level, *c.level);
    }
  }
}

}  // namespace
}  // namespace brenic::engine
