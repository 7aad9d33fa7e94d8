// F32Chunker: cuts a stream of 32-bit float little-endian stereo bytes (ffmpeg "-f f32le -ac 2")
// into whole frames. Reads land in Space() after the bytes still pending; Commit hands back the
// whole frames as floats and keeps the rest (a read may end inside a sample) for the next round.
// One chunk is 7680 bytes: 960 frames, 20 ms at 48 kHz. Fixed buffers, no allocation.
// One thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brenic::platform {

class F32Chunker {
 public:
  static constexpr size_t kChunkBytes = 7680;
  static constexpr size_t kFrameBytes = 8;  // left and right float
  static_assert(std::endian::native == std::endian::little, "f32le is copied as it is");

  // Room for the next read, after the pending bytes; never empty.
  std::span<uint8_t> Space() { return {bytes_ + pending_, kChunkBytes - pending_}; }
  // Takes bytes just read into Space() (at most its size); returns the whole frames as
  // interleaved floats, valid until the next call.
  std::span<const float> Commit(size_t bytes);
  // Bytes of an unfinished frame held for the next read.
  size_t Pending() const { return pending_; }

 private:
  alignas(16) uint8_t bytes_[kChunkBytes];
  float floats_[kChunkBytes / sizeof(float)];
  size_t pending_ = 0;
};

}  // namespace brenic::platform
