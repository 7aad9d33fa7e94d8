/*
 * Builds the ffmpeg argument list for one decode from a DecodeRequest, together with the video and
 * audio filter texts it embeds. Build turns the start into whole milliseconds and seeks the input
 * 3 s early. It picks libvpx for VP9 with alpha, then adds for each stream present an output trim,
 * a map, its filter chain and a raw output target. The filters and the trim share IsUnitSpeed, so
 * a speed within 0.000001 of 1 adds no speed filter and no division.
 */
#include "media/decode_args.h"

#include <algorithm>
#include <cmath>

#include "media/media_probe.h"
#include "platform/base/numbers.h"

namespace brenic::engine::media {

namespace {

// How far before the start the input seek lands; a start closer to 0 than this gets no input seek.
constexpr int64_t kPreRollMs = 3000;

// Seconds text for "-ss" and setpts, with at most three decimals, which is the millisecond
// precision of StartMs.
std::string Seconds(double seconds) { return platform::FormatUpTo(seconds, 3); }

}  // namespace

std::string DecodeArgs::InputName(const std::string& path) {
  // "clip.mp4" becomes "file:clip.mp4", "/m/a.mp4" stays as it is, and an empty path becomes
  // "file:".
  return !path.empty() && path.front() == '/' ? path : "file:" + path;
}

bool DecodeArgs::IsUnitSpeed(double speed) { return std::fabs(speed - 1) < 0.000001; }

int64_t DecodeArgs::StartMs(double seconds) {
  // The negated test also sends NaN to 0, not only 0 and negative starts.
  if (!(seconds > 0)) return 0;
  // For example 1.2345 s gives 1234.5, which half-even rounding makes 1234 ms.
  return platform::RoundHalfEvenToInt64(seconds * 1000);
}

std::string DecodeArgs::InputMatrix(const MediaInfo& info) {
  const std::string space = info.ColorSpace.value_or("");
  if (space == "bt709") return "bt709";
  if (space == "bt470bg" || space == "smpte170m") return "bt601";
  if (space == "bt2020nc" || space == "bt2020c") return "bt2020";
  // An untagged file or an unknown tag falls back on the picture height: 1280x720 gives bt709,
  // 720x576 gives bt601.
  return info.Height >= 720 ? "bt709" : "bt601";
}

std::string DecodeArgs::VideoFilter(const VideoFormat& format, double speed, std::string_view in_matrix) {
  const std::string w = std::to_string(format.Width);
  const std::string h = std::to_string(format.Height);
  const std::string rate = std::to_string(format.Fps.Num) + "/" + std::to_string(format.Fps.Den);
  std::string filter;
  // At speed 2, setpts halves the time stamps so frames arrive twice as fast; the fps filter
  // further down then resamples them to the canvas rate.
  if (!IsUnitSpeed(speed)) filter = "setpts=PTS/" + Seconds(speed) + ",";
  // The scale fits the picture inside w:h and keeps its aspect; the pad after it centres the
  // picture on the canvas.
  filter += "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease:flags=bicubic:in_color_matrix=";
  filter += in_matrix;
  if (format.Pixel == PixelFormat::Bgra) {
    // Alpha output pads with transparent black and premultiplies, so the bgra bytes come out
    // premultiplied.
    filter += ",format=rgba,pad=" + w + ":" + h + ":(ow-iw)/2:(oh-ih)/2:color=black@0,fps=" + rate +
              ",premultiply=inplace=1,format=bgra";
  } else {
    // Opaque output converts to BT.709 limited range, pads with opaque black and ends in nv12.
    filter += ":out_color_matrix=bt709:out_range=tv,pad=" + w + ":" + h +
              ":(ow-iw)/2:(oh-ih)/2:color=black,fps=" + rate + ",format=nv12";
  }
  return filter;
}

std::string DecodeArgs::AudioFilter(double speed) {
  std::string filter = "aresample=async=1:min_hard_comp=0.01:first_pts=0";
  if (IsUnitSpeed(speed)) return filter;
  // Each pass adds one atempo of 0.5 and doubles the rest: 0.3 gives ",atempo=0.5,atempo=0.6".
  // Speeds of 0.5 and above get a single atempo.
  while (speed < 0.5) {
    filter += ",atempo=0.5";
    speed *= 2;
  }
  return filter + ",atempo=" + platform::FormatUpTo(speed, 4);
}

std::vector<std::string> DecodeArgs::Build(const DecodeRequest& r) {
  const int64_t start_ms = StartMs(r.start);
  // Start 5.2 s gives 5200 ms and an input seek to 2200 ms; start 2 s gives 0, so there is no
  // input seek.
  const int64_t input_ms = std::max<int64_t>(0, start_ms - kPreRollMs);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  // A frame larger than the probe saw (a stream that changes size) still cannot take gigabytes.
  args.insert(args.end(), {"-max_pixels", std::to_string(MediaProbe::kMaxPixels)});
  // Only a loop from 0 uses ffmpeg's own looping.
  if (r.loop && start_ms == 0) args.insert(args.end(), {"-stream_loop", "-1"});
  if (input_ms > 0) args.insert(args.end(), {"-ss", Seconds(static_cast<double>(input_ms) / 1000)});
  // The native VP9 decoder drops a WebM's alpha plane; libvpx keeps it.
  if (r.format.Pixel == PixelFormat::Bgra && r.info.Codec == "vp9") args.insert(args.end(), {"-c:v", "libvpx-vp9"});
  // Every option above applies to this input because it comes before "-i".
  args.insert(args.end(), {"-i", DecodeArgs::InputName(r.file)});
  const auto trim = [&] {
    if (start_ms == 0) return;
    // Start 5.2 s with the input seek at 2.2 s leaves a 3 s trim; at speed 2 that is 1.5 s on the
    // output clock.
    const double seconds = static_cast<double>(start_ms - input_ms) / 1000;
    args.insert(args.end(), {"-ss", Seconds(IsUnitSpeed(r.speed) ? seconds : seconds / r.speed)});
  };
  if (r.info.HasVideo) {
    // The trim is repeated before each output because an output "-ss" applies only to the output
    // that follows it.
    trim();
    // Capital V: cover pictures are not the video.
    args.insert(args.end(), {"-map", "0:V:0", "-vf", VideoFilter(r.format, r.speed, InputMatrix(r.info)), "-f",
                             "rawvideo", "-pix_fmt", r.format.Pixel == PixelFormat::Bgra ? "bgra" : "nv12", "pipe:1"});
  }
  if (r.info.HasAudio) {
    trim();
    args.insert(args.end(),
                {"-map", "0:a:0", "-af", AudioFilter(r.speed), "-ac", "2", "-ar", "48000", "-f", "f32le", r.audio_url});
  }
  return args;
}

}  // namespace brenic::engine::media
