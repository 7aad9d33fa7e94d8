#include "platform/base/ascii.h"

#include <gtest/gtest.h>

namespace brenic::platform {
namespace {

TEST(AsciiTest, TrimsOnlyTheSixWhiteSpaceCharacters) {
  EXPECT_EQ(TrimAscii(" \t\n\v\f\rword \r\n"), "word");
  EXPECT_EQ(TrimAscii("\x08word\x0e"), "\x08word\x0e");  // just outside TAB..CR
  EXPECT_EQ(TrimAscii("  two  words "), "two  words");
  EXPECT_EQ(TrimAscii(" \t "), "");
  EXPECT_EQ(TrimAscii("\xc2\xa0x"), "\xc2\xa0x");  // a UTF-8 no-break space is not ASCII space
}

TEST(AsciiTest, FirstLineEndsAtEitherLineBreak) {
  EXPECT_EQ(FirstLine("  VIDIOC_S_FMT failed: busy \r\nsecond"), "VIDIOC_S_FMT failed: busy");
  EXPECT_EQ(FirstLine("one\rtwo\n"), "one");
  EXPECT_EQ(FirstLine("\nafter a leading break"), "");
  EXPECT_EQ(FirstLine("no break "), "no break");
}

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoreCase("Sec-WebSocket-Key", "sec-websocket-key"));
  EXPECT_FALSE(EqualsIgnoreCase("@[", "`{"));  // the neighbours of A-Z are not letters
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abcd"));
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // non-ASCII bytes compare as they are
  EXPECT_EQ(AsciiLower('Z'), 'z');
  EXPECT_EQ(AsciiLower('['), '[');
}

}  // namespace
}  // namespace brenic::platform
