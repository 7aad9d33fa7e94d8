// FeedWire: the preview-feed packet every control client decodes: a 20-byte little-endian header
// ("QPNX", version 1, stream, flags with bit 0 = key frame, timestamp in µs, width, height) and
// one Annex B access unit behind it. Pure and stateless, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brenic::engine::output {

class FeedWire {
 public:
  static constexpr std::size_t kHeaderBytes = 20;
  static constexpr uint8_t kVersion = 1;

  // 20 + access_unit.size() bytes. stream keeps its low byte, width and height their low 16 bits;
  // a timestamp of 0 or below is stored as 0.
  static std::vector<uint8_t> Pack(int32_t stream, bool key, int64_t timestamp_us, int32_t width,
                                   int32_t height, std::span<const uint8_t> access_unit);
  // The packet timestamp for a picture due at this counter value (MonoClock ticks): its
  // milliseconds as a double times 1000, truncated toward zero and saturated (NaN gives 0).
  static int64_t TimestampUs(int64_t due);
};

}  // namespace brenic::engine::output
