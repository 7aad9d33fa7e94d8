// MediaProbe: asks ffprobe (beside the given ffmpeg) what a media file holds.
// - Arguments name the disposition the way ffprobe 5.1 prints it ("stream_disposition="), so a
//   cover picture in an MP3 is recognised and the file counts as sound only.
// - stdout alone is parsed (ffprobe prints "{ }" there even when it fails); a failure's text is
//   the last non-empty line of stderr, masked.
// - A picture above 16,384 pixels per side or 64 Mpixel is refused ("picture too large"):
//   decoding it would take ffmpeg gigabytes for one frame. ffprobe itself decodes a picture to
//   learn its size, so it runs with the decoders' pixel limit and stops before allocating.
// - A file must decode, not only be named like media: ffprobe names a text file "x.png" a PNG
//   picture. The probe also decodes the file's first packet; when nothing came of it and the
//   decoders complained, ffmpeg decodes up to the first picture (or, without video, the first
//   sound block) the player would show, within what is left of the time-out. Nothing decoded
//   fails with the decoders' last complaint. The common file pays for one packet's decode; a
//   file that starts between key frames pays for the second run.
// Stateless; any thread. Run blocks for up to its time-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_info.h"

namespace brenic::engine::media {

class MediaProbe {
 public:
  static constexpr int kTimeoutMs = 15000;
  static constexpr int32_t kMaxSide = 16384;
  static constexpr int64_t kMaxPixels = int64_t{64} << 20;

  // Throws MediaError: "ffprobe missing", "timeout", the masked last error line of ffprobe or
  // "ffprobe failed", "invalid ffprobe output", "picture too large", and for a file that does not
  // decode the decoders' masked last error line.
  static MediaInfo Run(const std::string& ffmpeg_path, const std::string& file, int timeout_ms = kTimeoutMs);
  static std::vector<std::string> Args(const std::string& file);
  // ffmpeg's run that decodes the first picture (video) or sound block into one framecrc line.
  static std::vector<std::string> DecodeCheckArgs(const std::string& file, bool video);
  // ffprobe's JSON (stdout). Throws MediaError for invalid JSON and pictures too large.
  static MediaInfo Parse(std::string_view json);
};

}  // namespace brenic::engine::media
