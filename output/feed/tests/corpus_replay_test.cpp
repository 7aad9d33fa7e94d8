// Replays the splitter fuzzer's checked-in corpus in the g++ builds (plain and sanitized), so
// every input that once found a fault stays a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "output/feed/fuzz/split_check.h"
#include "platform/base/tests/beside_test_program.h"

namespace brenic::engine::output {
namespace {

TEST(FeedSplitCorpusTest, EveryInputSplitsTheSameWholeAndInChunks) {
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BRENIC_FEED_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fuzzing::CheckSplitting(data.data(), data.size()), "") << entry.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace brenic::engine::output
