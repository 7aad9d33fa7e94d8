// OutputSpec: one output (a recording or a network stream). A plain value without validation of
// its own (the output manager's Add checks it). Namespace ffmpeg. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenic::engine::output::ffmpeg {

struct OutputSpec {
  std::string Id;
  std::string Kind = "record";          // "record", "rtmp" or "srt"
  std::optional<std::string> Url;       // network destination
  std::optional<std::string> FileBase;  // recording path without extension
  bool Fragmented = true;
  std::string Container = "mp4";
  int32_t SegmentMinutes = 0;

  // Kind exactly "srt" and Url containing "mode=listener" in any case.
  bool IsListener() const;

  friend bool operator==(const OutputSpec&, const OutputSpec&) = default;
};

}  // namespace brenic::engine::output::ffmpeg
