/*
 * Builds the preview-feed packet: Pack lays out a fixed 20-byte little-endian header and copies
 * the access unit behind it in one allocation, and TimestampUs turns a MonoClock due value into
 * the microsecond timestamp that Pack expects.
 */
#include "output/feed/feed_wire.h"

#include <algorithm>

#include "core/mono_clock.h"
#include "platform/base/numbers.h"

namespace brenic::engine::output {

namespace {

// Writes the low `bytes` bytes of value, least significant first; for example 0x0102 with bytes 2
// gives 02 01.
void StoreLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> FeedWire::Pack(int32_t stream, bool key, int64_t timestamp_us, int32_t width,
                                    int32_t height, std::span<const uint8_t> access_unit) {
  std::vector<uint8_t> packet(kHeaderBytes + access_unit.size());
  uint8_t* p = packet.data();
  p[0] = 'Q';
  p[1] = 'P';
  p[2] = 'N';
  p[3] = 'X';
  p[4] = kVersion;
  p[5] = static_cast<uint8_t>(stream);
  // The flags field is 16 bits wide; only bit 0 is ever set.
  StoreLe(p + 6, key ? 1 : 0, 2);
  // Negative timestamps are clamped before the unsigned cast, so -5 writes eight zero bytes
  // instead of a huge value.
  StoreLe(p + 8, static_cast<uint64_t>(std::max<int64_t>(timestamp_us, 0)), 8);
  StoreLe(p + 16, static_cast<uint16_t>(width), 2);
  StoreLe(p + 18, static_cast<uint16_t>(height), 2);
  std::copy(access_unit.begin(), access_unit.end(), p + kHeaderBytes);
  return packet;
}

// The double product is converted by platform::ToInt64, not by a plain cast.
int64_t FeedWire::TimestampUs(int64_t due) { return platform::ToInt64(MonoClock::ToMs(due) * 1000); }

}  // namespace brenic::engine::output
