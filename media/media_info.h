// MediaInfo: what the probe found in a media file. Value type with value equality, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenic::engine::media {

struct MediaInfo {
  double Duration = 0;    // seconds; 0 when unknown
  bool HasVideo = false;  // a video stream that is not an attached picture (cover art)
  bool HasAudio = false;
  int32_t Width = 0;  // of the first such video stream; 0 without one
  int32_t Height = 0;
  double Fps = 0;  // its average rate; 0 when unknown
  std::optional<std::string> Codec;
  // Its colour matrix as ffprobe names it ("bt709", "smpte170m", ...); none when untagged. The
  // decode converts from it, so BT.601 and untagged pictures come out right in BT.709.
  std::optional<std::string> ColorSpace;

  bool operator==(const MediaInfo&) const = default;
};

}  // namespace brenic::engine::media
