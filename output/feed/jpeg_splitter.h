// JpegSplitter: cuts the byte stream of an image2pipe MJPEG encoder into pictures at each JPEG
// end-of-image marker (FF D9 once more than 4 bytes have gathered, so a stray marker at the very
// start ends nothing). Only pieces that begin with a start-of-image marker (FF D8) are pictures;
// other pieces are dropped. A piece that grows to 1 MiB + 1 without an end marker is dropped
// whole. One instance per encoder run, used by one thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace brenic::engine::output {

class JpegSplitter {
 public:
  static constexpr std::size_t kMaxPicture = 1048577;
  using PictureHandler = std::function<void(std::vector<uint8_t> picture)>;

  void Push(std::span<const uint8_t> chunk, const PictureHandler& on_picture);

 private:
  std::vector<uint8_t> buffer_;
  bool previous_ff_ = false;
};

}  // namespace brenic::engine::output
