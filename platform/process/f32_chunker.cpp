/*
 * Converts committed bytes into whole stereo frames and carries a partial frame over to the next
 * read.
 */
#include "platform/process/f32_chunker.h"

#include <algorithm>
#include <cstring>

namespace brenic::platform {

std::span<const float> F32Chunker::Commit(size_t bytes) {
  pending_ += std::min(bytes, kChunkBytes - pending_);
  // For example, 13 pending bytes give 8 copied as two floats, and 5 are moved to the front.
  const size_t whole = pending_ / kFrameBytes * kFrameBytes;
  std::memcpy(floats_, bytes_, whole);
  pending_ -= whole;
  std::memmove(bytes_, bytes_ + whole, pending_);
  return {floats_, whole / sizeof(float)};
}

}  // namespace brenic::platform
