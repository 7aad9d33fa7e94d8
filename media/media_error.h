// MediaError: a readable failure of probing or decoding a media file (the probe's last error
// line, "timeout", "ffprobe missing", "picture too large", "ffmpeg missing"). The text is shown to
// users as the player's error, so it never holds arguments that could carry secrets.
#pragma once

#include <stdexcept>
#include <string>

namespace brenic::engine::media {

class MediaError : public std::runtime_error {
 public:
  explicit MediaError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace brenic::engine::media
