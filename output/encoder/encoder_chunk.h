// EncoderChunk: one piece of the shared encoder's MPEG-TS output, whole 188-byte packets. Key
// chunks begin with a keyframe packet or with at most two PAT/PMT packets directly before it.
// The bytes are immutable once handed out and shared by every destination and the replay buffer
// at once (no copies); any thread may hold and read them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace brenic::engine::output::ffmpeg {

struct EncoderChunk {
  std::shared_ptr<const std::vector<uint8_t>> Bytes;
  bool Key = false;  // starts with a keyframe (or the tables right before it)

  size_t Size() const { return Bytes ? Bytes->size() : 0; }
};

}  // namespace brenic::engine::output::ffmpeg
