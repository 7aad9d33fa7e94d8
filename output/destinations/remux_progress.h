// What an output's remuxer tells on its two text streams:
// - stdout carries "-progress" reports, one "key=value" per line. Values may be "N/A" or padded
//   ("bitrate= 893.2kbits/s"): they are trimmed and a number counts only when it reads whole.
// - stderr lines are errors when they hold one of the plain error words (ASCII, any case); some
//   tell that the disk is full.
// Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenic::engine::output::ffmpeg {

struct RemuxProgress {
  std::optional<int64_t> TotalSize;  // bytes, "total_size"
  std::optional<double> BitrateKbps;  // "bitrate" as "<number>kbits/s"
  std::optional<int64_t> OutTimeUs;   // "out_time_us"
  std::optional<int64_t> Frames;      // "frame": video frames written so far

  // The one field a progress line sets; an empty result for any other line.
  static RemuxProgress Parse(std::string_view line);
  // "error", "fail", "refused", "timed out", "timeout", "invalid", "unable", "could not",
  // "denied", "reset", "broken", "not found" or "no such", in any case.
  static bool IsErrorLine(std::string_view line);
  // A write failed for lack of space: the texts of ENOSPC and EDQUOT, in any case.
  static bool IsNoSpaceLine(std::string_view line);
};

}  // namespace brenic::engine::output::ffmpeg
