// LogMask: hides stream keys and secrets before a text reaches a log, a status document or an
// error message. In order, case-insensitive:
//   1. the path after an RTMP(S) application ("rtmp://host/app/KEY" -> "rtmp://host/app/****");
//   2. the values of passphrase, streamid, key, token and secret ("passphrase=****");
//   3. the user information of any address ("rtsp://user:pass@cam" -> "rtsp://****@cam"), up to
//      the last '@' before the path, query or fragment; ffmpeg echoes it in its error lines.
// Boost.Regex (perl syntax), compiled once; std::regex overflows the stack on long lines.
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenic::engine::output::ffmpeg {

class LogMask {
 public:
  // "" for null. Never throws: when the matcher gives up (pathological input), the whole text is
  // replaced by "****" rather than returned unmasked.
  static std::string Mask(const std::optional<std::string>& text);
  static std::string Mask(std::string_view text);
  static std::string Mask(const std::string& text) { return Mask(std::string_view(text)); }
  static std::string Mask(const char* text) { return text ? Mask(std::string_view(text)) : std::string(); }
};

}  // namespace brenic::engine::output::ffmpeg
