/*
 * Table tests for two static helpers of AnnexBSplitter. FindNal should give the first NAL of a
 * type from an Annex B unit with 3- or 4-byte start codes. CodecString should turn SPS bytes into
 * an avc1 codec text.
 */
#include "output/feed/annexb_splitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenic::engine::output {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(AnnexBSplitterTest, FindNal) {
  struct Case {
    const char* what;
    Bytes unit;
    int type;
    std::optional<Bytes> want;
  };
  // Each want runs from the NAL header byte to the next start code or the end; a start code with
  // nothing after it yields nothing.
  const Case cases[] = {
      {"SPS before a 4-byte start code", {0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0, 0, 0, 1, 0x68, 0xEE}, 7,
       Bytes{0x67, 0x64, 0, 0x28}},
      {"PPS at the end", {0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0, 0, 0, 1, 0x68, 0xEE}, 8, Bytes{0x68, 0xEE}},
      {"3-byte start codes", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 9}, 5, Bytes{0x65, 9}},
      {"the type is the low 5 bits", {0, 0, 1, 0xE7, 1}, 7, Bytes{0xE7, 1}},
      {"a one-byte NAL", {0, 0, 1, 0x65}, 5, Bytes{0x65}},
      {"the first of two", {0, 0, 1, 0x41, 1, 0, 0, 1, 0x41, 2}, 1, Bytes{0x41, 1}},
      {"no IDR slice", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x41, 0x9B}, 5, std::nullopt},
      {"a start code at the very end", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1}, 5, std::nullopt},
      {"no start code", {0x67, 0x64, 0, 0x28}, 7, std::nullopt},
      {"empty", {}, 7, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AnnexBSplitter::FindNal(c.unit, c.type), c.want) << c.what;
}

TEST(AnnexBSplitterTest, CodecString) {
  // The three bytes after the SPS header byte become six upper-case hex digits, so 67 64 00 28
  // gives avc1.640028; under 4 bytes or no SPS gives nullopt.
  const std::pair<std::optional<Bytes>, std::optional<std::string>> cases[] = {
      {Bytes{0x67, 0x64, 0x00, 0x28}, "avc1.640028"},
      {Bytes{0x67, 0x4D, 0x40, 0x1F, 0xAB}, "avc1.4D401F"},
      {Bytes{0x67, 0x42, 0xC0, 0x0D}, "avc1.42C00D"},
      {Bytes{0x67, 0x64, 0x00}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [sps, want] : cases) EXPECT_EQ(AnnexBSplitter::CodecString(sps), want);
}

}  // namespace
}  // namespace brenic::engine::output
