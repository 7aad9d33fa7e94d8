/*
 * Buffers bytes one at a time while tracking whether the last byte was FF, and passes each piece
 * that ends in FF D9 and starts with FF D8 to the handler.
 */
#include "output/feed/jpeg_splitter.h"

#include <utility>

namespace brenic::engine::output {

void JpegSplitter::Push(std::span<const uint8_t> chunk, const PictureHandler& on_picture) {
  for (const uint8_t byte : chunk) {
    buffer_.push_back(byte);
    const bool end = previous_ff_ && byte == 0xD9 && buffer_.size() > 4;
    previous_ff_ = byte == 0xFF;
    if (!end) continue;
    previous_ff_ = false;
    // Moves the piece out and leaves buffer_ empty for the next picture.
    std::vector<uint8_t> piece = std::exchange(buffer_, {});
    if (piece[0] == 0xFF && piece[1] == 0xD8) on_picture(std::move(piece));
  }
  // The size is checked only after the whole chunk has been taken in.
  if (buffer_.size() >= kMaxPicture) {
    buffer_.clear();
    previous_ff_ = false;
  }
}

}  // namespace brenic::engine::output
