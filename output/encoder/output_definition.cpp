/*
 * Decides whether an output is an SRT listener by lowercasing a copy of its URL and searching it
 * for the listener mode text anywhere in it.
 */
#include "output/encoder/output_definition.h"

#include <algorithm>
#include <cctype>

namespace brenic::engine::output::ffmpeg {

bool OutputSpec::IsListener() const {
  if (Kind != "srt" || !Url) return false;
  std::string lower = *Url;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));  // "C" locale: the engine never calls setlocale
  });
  return lower.find("mode=listener") != std::string::npos;
}

}  // namespace brenic::engine::output::ffmpeg
