// EncoderArgs: the shared encoder's ffmpeg command line: raw frames on stdin (NV12 or BGRA) at a
// constant rate, float stereo from the audio pipe, H.264 + AAC out as MPEG-TS on stdout, with
// keyframes forced every GopSeconds and the picture tagged BT.709 limited range in both modes
// (the BGRA path converts with the BT.709 matrix itself: a plain format=nv12 would use BT.601).
// Numbers are written locale-free. ExtraArgs are the engine's own (no command sets them).
// Pure, any thread.
#pragma once

#include <string>
#include <vector>

#include "output/encoder/audio_encoder_settings.h"
#include "output/encoder/video_encoder_settings.h"

namespace brenic::engine::output::ffmpeg {

struct EncoderArgs {
  // encoder: the "-c:v" name; audio_url: the pipe as ffmpeg opens it ("file:/...").
  static std::vector<std::string> Build(const std::string& encoder, const VideoEncoderSettings& video,
                                        const AudioEncoderSettings& audio, bool nv12, const std::string& audio_url);
  // The encoder's own options (preset, tune, rate control, profile) for the settings.
  static std::vector<std::string> EncoderOptions(const std::string& encoder, const VideoEncoderSettings& video);
};

}  // namespace brenic::engine::output::ffmpeg
