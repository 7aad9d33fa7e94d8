/*
 * Table-driven test of the UTF-8 helpers: each input gives its repaired form and its code-point
 * count, and validity is inferred from whether repair changed the input.
 */
#include "platform/base/utf8.h"

#include <gtest/gtest.h>

namespace brenic::platform {
namespace {

TEST(Utf8Test, RepairsInvalidSequencesOneReplacementPerSubpart) {
  struct Case {
    std::string input;
    std::string expected;
    std::size_t code_points;
  };
  // r is the byte form SanitizeUtf8 emits for each invalid subpart, so the expected strings hold
  // one copy of r per subpart.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc", 3},
      {"\xC3\xA9", "\xC3\xA9", 1},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F", 4},
      {"a\xFF" "b", "a" + r + "b", 3},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
      {"\xFF", r, 1},
      {"\xC3", r, 1},
      {"\xC3" "a", r + "a", 2},
      {"\xC0\xAF", r + r, 2},               // overlong
      {"\xED\xA0\x80", r + r + r, 3},       // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, 4},  // above U+10FFFF
      {"\xE2\x82", r, 1},                   // truncated three-byte form
      {"\x80", r, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.input), c.expected);
    // An input is valid exactly when sanitizing leaves it unchanged, so no separate validity
    // column is needed.
    EXPECT_EQ(IsValidUtf8(c.input), c.input == c.expected);
    EXPECT_EQ(CountCodePoints(c.input), c.code_points);
  }
}

}  // namespace
}  // namespace brenic::platform
