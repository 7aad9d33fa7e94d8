/*
 * Feeds chunks through LineSplitter and checks the lines its emit callback receives. LF, CR and
 * CRLF each end one line even when a CRLF straddles two Feed calls, Finish emits an unterminated
 * tail, and an endless line is capped at kMaxLine.
 */
#include "platform/process/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenic::platform {
namespace {

// One splitter serves all chunks, so a partial line or a trailing CR carries over between Feed
// calls; Finish flushes what is left.
std::vector<std::string> Split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  const LineSplitter::Emit emit = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& c : chunks) splitter.Feed(c, emit);
  splitter.Finish(emit);
  return lines;
}

TEST(LineSplitterTest, EndsLinesAtLfCrAndCrlfAcrossChunks) {
  using V = std::vector<std::string>;
  // For example, "x\n\ny\r\r" gives x, "", y, "": each end marker closes exactly one line, empty
  // ones included.
  const std::pair<V, V> cases[] = {
      {{"a\rb\r\nc\n"}, {"a", "b", "c"}},
      {{"a\r", "\nb\n"}, {"a", "b"}},  // CRLF split over two reads is one end
      {{"a\r", "b\n"}, {"a", "b"}},
      {{"fr", "ame= 1\rframe= 2\r", "", "\n"}, {"frame= 1", "frame= 2"}},
      {{"x\n\ny\r\r"}, {"x", "", "y", ""}},
      {{"last line without end"}, {"last line without end"}},
      {{"a\n", "tail"}, {"a", "tail"}},
      {{}, {}},
  };
  for (const auto& [chunks, want] : cases) EXPECT_EQ(Split(chunks), want) << ::testing::PrintToString(chunks);
}

TEST(LineSplitterTest, CapsAnEndlessLineAndResumesAfterItsEnd) {
  LineSplitter splitter;
  std::vector<size_t> sizes;
  const LineSplitter::Emit emit = [&](std::string_view line) { sizes.push_back(line.size()); };
  const std::string block(64 * 1024, 'x');
  // 160 × 64 KiB = 10 MiB with no end. Only one kMaxLine-sized line comes out, and the "\n" ends
  // it before "next" (size 4).
  for (int i = 0; i < 160; ++i) splitter.Feed(block, emit);  // 10 MiB, no line end
  splitter.Feed("\nnext\n", emit);
  splitter.Finish(emit);
  EXPECT_EQ(sizes, (std::vector<size_t>{LineSplitter::kMaxLine, 4}));
}

}  // namespace
}  // namespace brenic::platform
