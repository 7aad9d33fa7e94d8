// RecordingPaths: every rule about where a recording goes, in one place.
// - The checks for client-given folders, names and file bases (the host's commands and the output
//   manager's Add use these, nothing else): a folder or file base is absolute, has no "." or ".."
//   component and no NUL or control character; a name is not empty, at most 80 bytes, has no "."
//   or ".." component and no control character. A rooted name replaces the folder, and the
//   result must pass the folder rule. Failures are OutputError::Argument with a clear message.
// - The path of each part: base (a trailing ".mp4", ".mkv" or ".mov" in any case dropped), "-pN"
//   from the second part on, "-%03d" with segments, then "." + container.
// - What reaches ffmpeg: always "file:" + the absolute path (so "tcp:", "pipe:" or a leading "-"
//   in a name never become a protocol or an option), with "%" doubled for the segment muxer.
// - Part numbering that never overwrites, the size of a part on disk (segment files matched by
//   the literal text around "%03d"), what a part holds (missing is not empty: a part whose file
//   was deleted is not one that never got data), the removal of a part that holds nothing, and
//   whether a folder can take a new file (the reason a recording cannot be written there).
// Stateless; any thread. Everything below PathFor and FfmpegTarget uses the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "output/encoder/output_definition.h"

namespace brenic::engine::output::ffmpeg {

// What the file of a part (with segments: its files) holds on disk.
enum class PartContent {
  Missing,  // no file of it exists (never made, or deleted or moved)
  Empty,    // only files of 0 bytes
  Data,     // bytes, or it cannot be told (a file that cannot be examined is never taken for empty)
};
const char* PartContentWord(PartContent content);
inline void PrintTo(PartContent content, std::ostream* os) { *os << PartContentWord(content); }

class RecordingPaths {
 public:
  static constexpr size_t kMaxNameBytes = 80;
  static constexpr std::string_view kSegmentPattern = "%03d";

  // A message when path breaks the folder rule, naming it by label ("dir must be an absolute
  // path"); nothing when it is fine.
  static std::optional<std::string> PathError(std::string_view label, std::string_view path);
  static std::optional<std::string> NameError(std::string_view name);
  // folder + "/" + name, or name alone when it starts with "/". Throws OutputError::Argument.
  static std::string Combine(std::string_view folder, std::string_view name);

  // The plain path of a part (part 0 = the first), as shown in "files" and "path".
  static std::string PathFor(const OutputSpec& spec, int part);
  // The same path as the remuxer's output argument.
  static std::string FfmpegTarget(const OutputSpec& spec, int part);
  // The first part at or after from whose file (with segments: any file of its pattern) does not
  // exist yet.
  static int FreePart(const OutputSpec& spec, int from);
  // Bytes of the file a files entry names; for a segment pattern (segmented), of every file
  // matching it. A listing or stat failure ends the sum with what was counted.
  static int64_t SizeOnDisk(const std::string& entry, bool segmented);
  static PartContent Inspect(const std::string& entry, bool segmented);
  // When the part a files entry names is Empty: removes its empty files (a remuxer that got
  // nothing to write, or could not write its header) and returns true. False when it holds data
  // or nothing of it exists.
  static bool RemoveIfEmpty(const std::string& entry, bool segmented);
  // The file the remuxer writes now: the entry itself, or with segments the one with the highest
  // number; nothing while no segment exists.
  static std::optional<std::string> NewestFile(const std::string& entry, bool segmented);
  // Makes the folder when it is missing and checks that a new file can be made in it (a hidden
  // file made and removed at once). The reason it cannot, naming the folder: "cannot create
  // <folder>: <reason>" or "cannot write to <folder>: <reason>"; nothing when it can.
  static std::optional<std::string> FolderError(const std::string& folder);
};

}  // namespace brenic::engine::output::ffmpeg
