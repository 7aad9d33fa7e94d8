/*
 * Finds ffprobe beside the given ffmpeg, runs it with a pixel cap and a first-packet read, and
 * turns its JSON stdout into a MediaInfo through FromRoot, which also enforces the size limit. Run
 * then decides from the parsed root and stderr whether the file is shown to be playable. Only when
 * a playable stream exists, nothing decoded and stderr complained does it spend what is left of
 * the time-out on an ffmpeg framecrc run that decodes one frame. Every failure, spawn errors
 * included, leaves as MediaError, and Parse reuses FromRoot for JSON already in hand.
 */
#include "media/media_probe.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

#include "media/decode_args.h"
#include "media/media_error.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/log_mask.h"
#include "platform/base/ascii.h"
#include "platform/base/numbers.h"
#include "platform/json/json_parser.h"
#include "platform/process/captured_run.h"
#include "platform/process/child_process.h"

namespace brenic::engine::media {

namespace json = boost::json;
using output::ffmpeg::FfmpegLocator;
using output::ffmpeg::LogMask;

namespace {

// A decimal number in the invariant form, surrounding white space allowed; none otherwise.
std::optional<double> ParseDouble(std::string_view text) {
  text = platform::TrimAscii(text);
  // Only one leading plus is dropped, because from_chars rejects it; a leading minus stays and
  // parses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be consumed: "  +2.5 " gives 2.5, while "2.5x", "" or a lone "+"
  // give none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const json::value* Member(const json::value& v, std::string_view key) {
  const json::object* object = v.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string> StringMember(const json::value& v, std::string_view key) {
  const json::value* m = Member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

std::optional<int64_t> IntMember(const json::value& v, std::string_view key) {
  const json::value* m = Member(v, key);
  if (!m) return std::nullopt;
  if (m->is_int64()) return m->get_int64();
  // An unsigned value goes through double into ToInt64, so a value beyond the int64 range is left
  // to that helper.
  if (m->is_uint64()) return platform::ToInt64(static_cast<double>(m->get_uint64()));
  return std::nullopt;
}

double RateOf(const std::string& text) {
  const size_t slash = text.find('/');
  // Exactly one slash is required, so "25" and "1/2/3" give 0, and the next check also gives 0 for
  // a zero, negative or NaN denominator; "30000/1001" gives about 29.97.
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return 0;
  const auto num = ParseDouble(std::string_view(text).substr(0, slash));
  const auto den = ParseDouble(std::string_view(text).substr(slash + 1));
  if (!num || !den || !(*den > 0)) return 0;
  return *num / *den;
}

// The last line that is not blank, trimmed.
std::string LastLine(std::string_view text) {
  text = platform::TrimAscii(text);
  const size_t nl = text.find_last_of('\n');
  // Example: stderr "warn\nfatal: bad\n\n" is first trimmed to end at "fatal: bad", which is then
  // the returned line.
  return std::string(platform::TrimAscii(nl == std::string_view::npos ? text : text.substr(nl + 1)));
}

// Frames ffprobe decoded (its "frames" list).
bool DecodedAny(const json::value& root) {
  const json::value* frames = Member(root, "frames");
  return frames && frames->is_array() && !frames->get_array().empty();
}

// Whether ffmpeg's framecrc output holds a frame line (the rest are "#" comments).
bool HasFrameLine(std::string_view out) {
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = platform::TrimAscii(out.substr(0, nl));
    // Blank lines and lines starting with "#" are skipped; any other line counts as a decoded
    // frame.
    if (!line.empty() && line.front() != '#') return true;
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return false;
}

MediaInfo FromRoot(const json::value& root) {
  MediaInfo info;
  if (const json::value* format = Member(root, "format")) {
    if (const auto duration = StringMember(*format, "duration")) {
      const auto seconds = ParseDouble(*duration);
      if (seconds && std::isfinite(*seconds)) info.Duration = *seconds;
    }
  }
  const json::value* streams = Member(root, "streams");
  if (streams && streams->is_array()) {
    for (const json::value& stream : streams->get_array()) {
      if (!stream.is_object()) continue;
      const std::optional<std::string> type = StringMember(stream, "codec_type");
      const json::value* disposition = Member(stream, "disposition");
      const std::optional<int64_t> attached = disposition ? IntMember(*disposition, "attached_pic") : std::nullopt;
      // A stream whose attached_pic is 1 is a cover picture and is skipped, and a missing
      // disposition or flag counts as real video. Only the first real video stream fills the video
      // fields, while any audio stream just sets HasAudio.
      if (type == "video" && attached != 1 && !info.HasVideo) {
        info.HasVideo = true;
        // A missing width or height becomes 0, which passes the size check below.
        info.Width = platform::ToInt32(static_cast<double>(IntMember(stream, "width").value_or(0)));
        info.Height = platform::ToInt32(static_cast<double>(IntMember(stream, "height").value_or(0)));
        info.Codec = StringMember(stream, "codec_name");
        // A missing rate reads as "0/1", which gives Fps 0.
        info.Fps = RateOf(StringMember(stream, "avg_frame_rate").value_or("0/1"));
        info.ColorSpace = StringMember(stream, "color_space");
      } else if (type == "audio") {
        info.HasAudio = true;
      }
    }
  }
  // The pixel count can fail even when each side fits: 8192x8192 is exactly 67,108,864 and passes,
  // while 16384x4097 is 67,125,248 and throws. The product is taken in int64, so two int32 sides
  // cannot overflow it.
  if (info.HasVideo && (info.Width > MediaProbe::kMaxSide || info.Height > MediaProbe::kMaxSide ||
                        int64_t{info.Width} * int64_t{info.Height} > MediaProbe::kMaxPixels)) {
    throw MediaError("picture too large");
  }
  return info;
}

}  // namespace

std::vector<std::string> MediaProbe::Args(const std::string& file) {
  return {"-v",
          "error",
          "-max_pixels",
          std::to_string(kMaxPixels),
          "-show_entries",
          "format=duration:stream=codec_type,codec_name,width,height,avg_frame_rate,color_space"
          ":stream_disposition=attached_pic:frame=media_type",
          // The first packet only: one decode tells a picture from a file that merely has the name.
          "-read_intervals",
          "%+#1",
          "-of",
          "json",
          DecodeArgs::InputName(file)};
}

std::vector<std::string> MediaProbe::DecodeCheckArgs(const std::string& file, bool video) {
  return {"-hide_banner",
          "-nostdin",
          "-loglevel",
          "error",
          "-max_pixels",
          std::to_string(kMaxPixels),
          // One thread: a frame-threaded decoder takes several packets before its first picture.
          "-threads",
          "1",
          "-i",
          DecodeArgs::InputName(file),
          // What the player decodes: cover pictures are not the video.
          "-map",
          video ? "0:V:0" : "0:a:0",
          video ? "-frames:v" : "-frames:a",
          "1",
          "-f",
          "framecrc",
          "pipe:1"};
}

MediaInfo MediaProbe::Run(const std::string& ffmpeg_path, const std::string& file, int timeout_ms) {
  const std::optional<std::string> ffprobe = FfmpegLocator::FfprobeFor(ffmpeg_path);
  // Without an ffprobe beside ffmpeg there is nothing to run, so the call fails before anything is
  // spawned.
  if (!ffprobe) throw MediaError("ffprobe missing");
  platform::CapturedRun run;
  try {
    run = platform::RunCaptured(*ffprobe, Args(file), timeout_ms);
  } catch (const platform::SpawnError& e) {
    // A spawn failure is rethrown as MediaError, so callers catch a single type.
    throw MediaError(e.what());
  }
  if (run.timed_out) throw MediaError("timeout");
  // ffprobe decodes a picture to learn its size; the decoder's pixel limit refuses a huge one
  // before it allocates, and says so.
  if (run.err.find("exceeds specified max pixel count") != std::string::npos) throw MediaError("picture too large");
  // This comes after the pixel-limit check, so a refused huge picture reports "picture too large"
  // rather than ffprobe's own last line.
  if (run.exit_code != 0) {
    const std::string line = LastLine(run.err);
    // Only the last stderr line is shown, masked by LogMask; an empty stderr gives the generic
    // text instead.
    throw MediaError(line.empty() ? std::string("ffprobe failed") : LogMask::Mask(line));
  }
  const std::optional<platform::ParsedJson> parsed = platform::ParseJson(run.out);
  if (!parsed) throw MediaError("invalid ffprobe output");
  const MediaInfo info = FromRoot(parsed->root);
  // Without a stream to play the player refuses the file itself; without a complaint nothing
  // points at a broken file (the first packet may be a time code's).
  const std::string complaint = LastLine(run.err);
  // Three cases return at once: no playable stream, since the caller refuses that itself; at least
  // one entry in the "frames" list; or a silent stderr. Only a file with a stream, no decoded
  // frame and a complaint goes on to the second run.
  if ((!info.HasVideo && !info.HasAudio) || DecodedAny(parsed->root) || complaint.empty()) return info;

  // The check gets only what the probe left of the time-out: a limit of 15000 ms and a probe of
  // 14990 ms leave 10 ms, and 0 or less fails as a time-out without spawning.
  const int left_ms = timeout_ms - static_cast<int>(run.ms);
  if (left_ms <= 0) throw MediaError("timeout");
  platform::CapturedRun check;
  try {
    // Video is checked when the file has it, otherwise audio.
    check = platform::RunCaptured(ffmpeg_path, DecodeCheckArgs(file, info.HasVideo), left_ms);
  } catch (const platform::SpawnError& e) {
    throw MediaError(e.what());
  }
  if (check.timed_out) throw MediaError("timeout");
  if (HasFrameLine(check.out)) return info;  // starts between key frames, say: it plays from the next
  // Nothing decoded, so the probe's own complaint, masked, becomes the error rather than anything
  // the check run printed.
  throw MediaError(LogMask::Mask(complaint));
}

MediaInfo MediaProbe::Parse(std::string_view text) {
  const std::optional<platform::ParsedJson> parsed = platform::ParseJson(text);
  if (!parsed) throw MediaError("invalid ffprobe output");
  // Unlike Run, nothing is decoded here; only invalid JSON and the size limit can fail.
  return FromRoot(parsed->root);
}

}  // namespace brenic::engine::media
