// DecodeArgs: the ffmpeg command line of one decode session, and its filter texts.
//
// Seeking is two-staged so every container lands on the asked frame: an input "-ss" 3 s before
// the start (none below 3 s) jumps near it cheaply, and an output "-ss" per output trims the
// rest exactly. The output trim counts on the output clock, after the speed change, so it is
// divided by the speed. (An input seek alone lands on the key frame after the target in
// MPEG-TS.) A loop with a start above 0 runs without "-stream_loop": ffmpeg would reckon every
// later pass from the seek point; the player restarts such a file at 0 itself.
//
// Sound is paced by its time stamps: the audio chain starts with aresample's async mode (gaps
// filled, the start padded), so a late-starting track keeps its offset and loops do not drift.
// Pictures are scaled with explicit colour matrices: in from the file's tag (untagged: BT.709
// from 720 lines up, else BT.601), out BT.709 limited range, which is what the video face says.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/video_format.h"
#include "media/media_info.h"

namespace brenic::engine::media {

struct DecodeRequest {
  std::string file;  // absolute path
  MediaInfo info;
  double start = 0;  // seconds
  bool loop = false;
  double speed = 1;
  VideoFormat format;     // the video face's: canvas size and rate; Bgra for an alpha player
  std::string audio_url;  // "file:" + the sound pipe, when info.HasAudio
};

class DecodeArgs {
 public:
  static std::vector<std::string> Build(const DecodeRequest& request);

  static std::string VideoFilter(const VideoFormat& format, double speed, std::string_view in_matrix);
  static std::string AudioFilter(double speed);
  // The scale filter's name for the file's colour matrix.
  static std::string InputMatrix(const MediaInfo& info);
  // Whole milliseconds of a start in seconds (the "0.###" precision); 0 for negative or NaN.
  static int64_t StartMs(double seconds);
  // The input argument for a file: an absolute path as it is; anything else behind "file:", so
  // it can never read as an option or another protocol.
  static std::string InputName(const std::string& path);
  // The speed counts as 1 within 0.000001.
  static bool IsUnitSpeed(double speed);
};

}  // namespace brenic::engine::media
