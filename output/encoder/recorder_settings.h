// RecorderSettings: where and how recordings are written. A plain value; Validate checks segment
// length, container and free-space floor (Directory and NamePattern are not checked here: client
// paths are checked where they enter). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output/encoder/app_folders.h"

namespace brenic::engine::output {

struct RecorderSettings {
  std::string Directory = DefaultRecordingsFolder();
  std::string NamePattern = "brenic-{0:yyyyMMdd-HHmmss}";  // see FormatNamePattern
  bool Fragmented = true;
  std::string Container = "mp4";  // "mp4", "mkv" or "mov"
  int32_t SegmentMinutes = 0;     // 0 = one file
  int64_t MinFreeBytes = 524288000;

  std::optional<std::string> Validate() const;

  friend bool operator==(const RecorderSettings&, const RecorderSettings&) = default;
};

}  // namespace brenic::engine::output
