// FfmpegLocator: finds the ffmpeg executable (and ffprobe beside it). Candidates, first usable
// wins, searched again on every call:
//   1. the configured path; 2. $BRENIC_FFMPEG; 3. <exe dir>/ffmpeg/ffmpeg; 4. <exe dir>/ffmpeg;
//   5. development layouts: from <exe dir> up to "/", the first folder D holding
//      third_party/ffmpeg-product/bin/ffmpeg or a folder third_party/ffmpeg-dev/x contributes
//      that file, then x/<each subfolder, byte order>/bin/ffmpeg, and ends the walk;
//   6. each absolute PATH entry joined with "ffmpeg".
// "Usable" = a regular file with execute permission; empty candidates are skipped.
// A development D is skipped (the walk goes on upward) when D, a folder on the way to the
// candidate, or the candidate is writable by group or others or owned by anyone but this user
// or root: a world-writable temp folder must not let another user plant an encoder.
// Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brenic::engine::output::ffmpeg {

// What the search reads from the process; injectable for tests.
struct LocatorEnvironment {
  std::string exe_dir;                   // folder of /proc/self/exe
  std::optional<std::string> ffmpeg_env;  // BRENIC_FFMPEG
  std::optional<std::string> path;        // PATH
  uid_t uid = 0;                          // the engine's effective user

  static LocatorEnvironment Current();
};

class FfmpegLocator {
 public:
  static constexpr const char* kNotFound = "ffmpeg not found (set BRENIC_FFMPEG or install ffmpeg)";

  static std::optional<std::string> Find(const std::optional<std::string>& configured);
  static std::optional<std::string> Find(const std::optional<std::string>& configured,
                                         const LocatorEnvironment& env);
  // "ffprobe" in the folder of the given ffmpeg path when usable, else null.
  static std::optional<std::string> FfprobeFor(const std::string& ffmpeg_path);
};

}  // namespace brenic::engine::output::ffmpeg
