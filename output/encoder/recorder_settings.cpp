/*
 * Checks recorder settings in order and returns the first failing rule's message, or null when
 * segment length, container and free-space floor all pass.
 */
#include "output/encoder/recorder_settings.h"

namespace brenic::engine::output {

std::optional<std::string> RecorderSettings::Validate() const {
  if (SegmentMinutes < 0 || SegmentMinutes > 1440) return "segment minutes must be 0..1440";
  if (Container != "mp4" && Container != "mkv" && Container != "mov") return "container must be mp4|mkv|mov";
  if (MinFreeBytes < 0) return "minFree must be >= 0";
  return std::nullopt;
}

}  // namespace brenic::engine::output
