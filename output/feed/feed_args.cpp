/*
 * Builds the ffmpeg argument list for a feed encoder. The input is raw NV12 frames on stdin at W×H
 * and Fps, and the output is H.264 in FLV on stdout with low-delay settings. Colour is tagged
 * BT.709 limited range, and each of four encoder names gets its own extra options. Rate, buffer
 * and keyframe options are the same for every encoder.
 */
#include "output/feed/feed_args.h"

#include <algorithm>

namespace brenic::engine::output {

namespace {

constexpr const char* kColourFilter =
    "setparams=colorspace=bt709:range=tv:color_primaries=bt709:color_trc=bt709,format=nv12";

}  // namespace

std::vector<std::string> FeedArgs::Build(const std::string& encoder, const FeedParams& p) {
  const std::string size = std::to_string(p.W) + "x" + std::to_string(p.H);
  const std::string rate = std::to_string(p.Kbps) + "k";
  // VA-API needs a hardware device set up before the input and a hwupload after the colour filter.
  const bool vaapi = encoder == "h264_vaapi";
  std::vector<std::string> args{"-hide_banner", "-loglevel", "info", "-nostats"};
  if (vaapi) args.insert(args.end(), {"-init_hw_device", "vaapi=va", "-filter_hw_device", "va"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "nv12", "-video_size", size, "-framerate",
                           std::to_string(p.Fps), "-thread_queue_size", "0", "-i", "pipe:0", "-an"});
  // The filter stamps BT.709 limited-range colour on the frames, and the following options tag the
  // output stream the same way.
  args.insert(args.end(), {"-vf", std::string(kColourFilter) + (vaapi ? ",hwupload" : ""), "-colorspace", "bt709",
                           "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"});
  args.insert(args.end(), {"-c:v", encoder});
  // An encoder name other than the four here gets only the common options.
  if (encoder == "h264_nvenc") {
    args.insert(args.end(), {"-preset", "p1", "-tune", "ull", "-rc", "cbr", "-zerolatency", "1", "-forced-idr", "1",
                             "-rc-lookahead", "0", "-profile:v", "main"});
  } else if (encoder == "h264_qsv") {
    args.insert(args.end(), {"-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1", "-forced_idr", "1",
                             "-profile:v", "main"});
  } else if (vaapi) {
    args.insert(args.end(), {"-rc_mode", "CBR", "-profile:v", "main", "-async_depth", "1"});
  } else if (encoder == "libx264") {
    args.insert(args.end(), {"-preset", "superfast", "-tune", "zerolatency", "-profile:v", "main"});
  }
  // bufsize is half the bit rate with a 250k floor: 4500 gives 2250k and 300 gives 250k. -g Fps
  // and the forced key every second give one keyframe per second.
  args.insert(args.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize",
                           std::to_string(std::max(p.Kbps / 2, 250)) + "k", "-g", std::to_string(p.Fps), "-bf", "0",
                           "-force_key_frames", "expr:gte(t,n_forced*1)"});
  // Passthrough keeps ffmpeg from dropping or duplicating frames, and flushing each packet sends
  // it to the pipe at once.
  args.insert(args.end(), {"-flags", "+low_delay", "-fps_mode", "passthrough", "-threads", "1", "-f", "flv",
                           "-flvflags", "no_duration_filesize", "-flush_packets", "1", "pipe:1"});
  return args;
}

}  // namespace brenic::engine::output
