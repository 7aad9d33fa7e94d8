/*
 * Assembles ffmpeg's argument list in a fixed order: logging and progress options, the raw video
 * input on stdin, and the float audio input from audio_url. Then come stream mapping, the colour
 * filter and codec, the per-encoder options from EncoderOptions, rate control and keyframe
 * forcing. The ExtraArgs words follow, and the list ends with AAC audio and MPEG-TS output on
 * stdout.
 */
#include "output/encoder/encoder_args.h"

#include <array>

#include "platform/base/numbers.h"

namespace brenic::engine::output::ffmpeg {
namespace {

// Any preset name other than the three known ones selects the last column, the slowest preset in
// both tables.
int Column(const std::string& preset) {
  if (preset == "economy") return 0;
  if (preset == "balanced") return 1;
  if (preset == "high") return 2;
  return 3;
}

std::string Kbps(int64_t kbps) { return std::to_string(kbps) + "k"; }

}  // namespace

std::vector<std::string> EncoderArgs::EncoderOptions(const std::string& encoder, const VideoEncoderSettings& video) {
  const int column = Column(video.Preset);
  const bool vbr = video.Rate == RateControl::Vbr;
  const std::string profile = video.Profile == H264Profile::High ? "high" : "main";
  // Both tables are indexed by Column, so each preset maps to one preset name per encoder family.
  static constexpr std::array<const char*, 4> kNvencPresets{"p2", "p4", "p5", "p6"};
  static constexpr std::array<const char*, 4> kX264Presets{"veryfast", "faster", "medium", "slow"};
  if (encoder == "h264_nvenc") {
    return {"-preset", kNvencPresets[column], "-tune", video.LowLatency ? "ll" : "hq", "-rc", vbr ? "vbr" : "cbr",
            "-profile:v", profile, "-forced-idr", "1", "-rc-lookahead", "0"};
  }
  if (encoder == "h264_qsv") return {"-preset", kX264Presets[column], "-look_ahead", "0", "-profile:v", profile};
  if (encoder == "h264_vaapi") return {"-rc_mode", vbr ? "VBR" : "CBR", "-profile:v", profile};
  // libx264: with "-bf 0" its forced keyframes are IDR already.
  std::vector<std::string> args{"-preset", kX264Presets[column]};
  if (video.LowLatency) args.insert(args.end(), {"-tune", "zerolatency"});
  args.insert(args.end(), {"-profile:v", profile});
  return args;
}

std::vector<std::string> EncoderArgs::Build(const std::string& encoder, const VideoEncoderSettings& video,
                                            const AudioEncoderSettings& audio, bool nv12,
                                            const std::string& audio_url) {
  const bool vaapi = encoder == "h264_vaapi";
  std::vector<std::string> a{"-hide_banner", "-loglevel", "info", "-stats", "-stats_period", "1"};
  // The VAAPI device is created first, so the hwupload at the end of the filter chain has a device
  // to upload to.
  if (vaapi) a.insert(a.end(), {"-init_hw_device", "vaapi=va", "-filter_hw_device", "va"});
  a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", nv12 ? "nv12" : "bgra", "-video_size",
                     std::to_string(video.Width) + "x" + std::to_string(video.Height), "-framerate",
                     std::to_string(video.FpsNum) + "/" + std::to_string(video.FpsDen), "-thread_queue_size", "4",
                     "-i", "pipe:0"});
  a.insert(a.end(), {"-f", "f32le", "-ar", std::to_string(audio.SampleRate), "-ac", std::to_string(audio.Channels),
                     "-thread_queue_size", "1024", "-i", audio_url});
  a.insert(a.end(), {"-map", "0:v", "-map", "1:a"});
  // NV12 input is already in the target format and only gets its colour tags set; BGRA input is
  // converted by scale using the BT.709 matrix.
  std::string filter = nv12 ? "setparams=colorspace=bt709:range=tv:color_primaries=bt709:color_trc=bt709,format=nv12"
                            : "scale=out_color_matrix=bt709:out_range=tv,format=nv12";
  if (vaapi) filter += ",hwupload";
  a.insert(a.end(), {"-vf", filter, "-c:v", encoder});
  a.insert(a.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"});
  const std::vector<std::string> options = EncoderOptions(encoder, video);
  a.insert(a.end(), options.begin(), options.end());
  const int64_t b = video.BitrateKbps;
  a.insert(a.end(), {"-b:v", Kbps(b)});
  // Example with a bitrate of 6000: CBR gives 6000k as both maxrate and minrate with a 12000k
  // buffer, while VBR gives a 9000k maxrate with an 18000k buffer.
  if (video.Rate == RateControl::Cbr) {
    a.insert(a.end(), {"-maxrate", Kbps(b), "-minrate", Kbps(b), "-bufsize", Kbps(2 * b)});
  } else {
    a.insert(a.end(), {"-maxrate", Kbps(b * 3 / 2), "-bufsize", Kbps(3 * b)});
  }
  // The expression forces a keyframe each time t reaches the next multiple of GopSeconds (with 2:
  // at 0, 2, 4 s); -g sets the matching frame interval.
  a.insert(a.end(), {"-g", std::to_string(video.GopFrames()), "-bf", "0", "-force_key_frames",
                     "expr:gte(t,n_forced*" + platform::FormatShortest(video.GopSeconds) + ")"});
  size_t i = 0;
  const std::string& extra = video.ExtraArgs;
  // Splits on single spaces with no quoting. Runs of spaces produce no empty arguments, and the
  // words land after the rate and keyframe options.
  while (i < extra.size()) {
    const size_t end = extra.find(' ', i);
    const size_t stop = end == std::string::npos ? extra.size() : end;
    if (stop > i) a.push_back(extra.substr(i, stop - i));
    i = stop + 1;
  }
  // muxdelay 0 and flush_packets 1 let the muxer write packets out as soon as it has them, and the
  // tables are resent every 0.2 s.
  a.insert(a.end(), {"-c:a", "aac", "-b:a", Kbps(audio.BitrateKbps), "-f", "mpegts", "-muxdelay", "0",
                     "-flush_packets", "1", "-mpegts_flags", "+resend_headers", "-pat_period", "0.2", "pipe:1"});
  return a;
}

}  // namespace brenic::engine::output::ffmpeg
