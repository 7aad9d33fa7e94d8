// RemuxCommand: the argument list of one output's remuxer, the ffmpeg child that copies the
// shared encoder's MPEG-TS from stdin into a file (MP4, MKV or MOV; fragmented or faststart;
// optionally in segments) or to a network address (RTMP/RTMPS as FLV, SRT as MPEG-TS).
// Recordings reach ffmpeg as "file:" + absolute path (RecordingPaths::FfmpegTarget); an address
// starting with "rtmps://" in any case gets "-tls_verify 1" (and the CA file when one is given),
// so a stream key never goes to a server nobody verified. A fragmented MP4/MOV or a Matroska file
// is written in pieces of kFragmentMs, each flushed to disk as it is complete. Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output/encoder/output_definition.h"

namespace brenic::engine::output::ffmpeg {

struct RemuxCommand {
  // The length of a fragment (MP4, MOV) or cluster (Matroska) of a recording that survives a kill.
  static constexpr int kFragmentMs = 500;
  // How much of its input the remuxer reads to find the streams: half a second of the stream (the
  // encoder interleaves sound into it more often), at most 20 MB.
  static constexpr const char* kProbeUs = "500000";
  static constexpr const char* kProbeBytes = "20000000";

  std::vector<std::string> Args;
  std::optional<std::string> Path;  // the plain path of the part (recordings only)

  // part: 0 for the first file of a start. ca_file: see OutputOptions::CaFile.
  static RemuxCommand For(const OutputSpec& spec, int part, const std::optional<std::string>& ca_file);
  // "movflags" of an MP4/MOV recording.
  static std::string MovFlags(bool fragmented);
};

}  // namespace brenic::engine::output::ffmpeg
