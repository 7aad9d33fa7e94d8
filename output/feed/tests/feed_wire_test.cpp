/*
 * Checks FeedWire's packet format byte by byte. Pack must give the signature "QPNX", sixteen
 * header bytes and then the unit unchanged. TimestampUs must match the truncating formula below,
 * and a negative result is packed as eight zero bytes.
 */
#include "output/feed/feed_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace brenic::engine::output {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(FeedWireTest, PacksTheHeaderByteForByte) {
  // Going by the table: byte 4 is 1 in every case, and byte 5 is the stream's low byte (257 gives
  // 1, -1 gives 0xFF). Byte 6 is the key flag and byte 7 is zero. Bytes 8..15 hold the timestamp
  // little-endian, with -5 packed as zeros. Then width and height follow as 16-bit little-endian
  // low bits: 65537 gives 01 00 and -1 gives FF FF.
  struct Case {
    int32_t stream;
    bool key;
    int64_t timestamp;
    int32_t width, height;
    Bytes unit;
    Bytes header;  // bytes 4..19, behind "QPNX"
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {0, false, -5, 1920, 1080, {}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04}},
      {1, true, 0, 65537, -1, {0xAA, 0xBB, 0xCC}, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xFF, 0xFF}},
      {257, false, 1, 0, 0, {0}, {1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, true, max, 2, 2, {}, {1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 2, 0}},
      {-1, false, 0x0102030405060708, 320, 180, {},
       {1, 0xFF, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x40, 0x01, 0xB4, 0x00}},
  };
  for (const Case& c : cases) {
    const Bytes packet = FeedWire::Pack(c.stream, c.key, c.timestamp, c.width, c.height, c.unit);
    Bytes want{'Q', 'P', 'N', 'X'};
    want.insert(want.end(), c.header.begin(), c.header.end());
    want.insert(want.end(), c.unit.begin(), c.unit.end());
    EXPECT_EQ(packet, want) << c.stream << " " << c.timestamp;
  }
}

TEST(FeedWireTest, TimestampIsTheDueTimeInMillisecondsTimesAThousandTruncated) {
  // For example, 33'366'667 becomes 33.366667, then 33366.667, which truncates to 33366.
  const auto formula = [](int64_t due) {
    return static_cast<int64_t>(static_cast<double>(due) / 1e6 * 1000);
  };
  const std::pair<int64_t, int64_t> cases[] = {
      {1'001'000, 1000},  // 1.001 ms is just below 1.001 in binary: not the integer 1001
      {0, 0},
      {999, 0},
      {-1'000'000, -1000},  // packed as 0
      {33'366'667, formula(33'366'667)},
      {86'400'000'000'000, 86'400'000'000},
      {std::numeric_limits<int64_t>::max(), formula(std::numeric_limits<int64_t>::max())},
  };
  for (auto [due, want] : cases) EXPECT_EQ(FeedWire::TimestampUs(due), want) << due;
  // A due of -1'000'000 converts to -1000, so bytes 8..15 of the packet must all be zero.
  const Bytes packet = FeedWire::Pack(0, false, FeedWire::TimestampUs(-1'000'000), 2, 2, {});
  EXPECT_EQ(Bytes(packet.begin() + 8, packet.begin() + 16), Bytes(8, 0));
}

}  // namespace
}  // namespace brenic::engine::output
