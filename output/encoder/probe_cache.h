// ProbeCache: the encoder probe cache file, one compact JSON object (UTF-8, no BOM):
//   {"key": "<version line>|<adapters>", "probedAt": "yyyy-MM-ddTHH:mm:ss" (local),
//    "results": [ProbeResult::ToJson objects]}
// Read strictly: a missing or mistyped key in any result makes the whole cache unusable.
// Written to a temporary file in the same folder (0700, created if needed), then renamed over
// the cache, so a reader never sees half a file. Stateless; concurrent writers last-one-wins.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "output/encoder/probe_result.h"

namespace brenic::engine::output::ffmpeg {

class ProbeCache {
 public:
  // The cached results when the file holds exactly this key; null on any mismatch or error.
  static std::optional<std::vector<ProbeResult>> Read(const std::string& path, const std::string& key);
  // False when the file could not be written (the caller ignores it). Never throws.
  static bool Write(const std::string& path, const std::string& key, const std::vector<ProbeResult>& results,
                    std::time_t probed_at);
};

}  // namespace brenic::engine::output::ffmpeg
