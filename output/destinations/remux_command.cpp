#include "output/destinations/remux_command.h"

#include "output/destinations/recording_paths.h"
#include "platform/base/ascii.h"

namespace brenic::engine::output::ffmpeg {

std::string RemuxCommand::MovFlags(bool fragmented) {
  return fragmented ? "frag_keyframe+empty_moov+default_base_moof" : "faststart";
}

RemuxCommand RemuxCommand::For(const OutputSpec& spec, int part, const std::optional<std::string>& ca_file) {
  RemuxCommand c;
  auto& a = c.Args;
  a = {"-hide_banner", "-loglevel", "warning", "-progress", "pipe:1", "-nostats", "-probesize", "500000",
       "-analyzeduration", "500000", "-f", "mpegts", "-i", "pipe:0", "-map", "0", "-c", "copy"};
  if (spec.Kind != "srt") a.insert(a.end(), {"-bsf:a", "aac_adtstoasc"});
  const std::string url = spec.Url.value_or("");
  if (spec.Kind == "rtmp") {
    a.insert(a.end(), {"-f", "flv", "-flvflags", "no_duration_filesize"});
    if (url.size() >= 8 && platform::EqualsIgnoreCase(std::string_view(url).substr(0, 8), "rtmps://")) {
      a.insert(a.end(), {"-tls_verify", "1"});
      if (ca_file) a.insert(a.end(), {"-ca_file", *ca_file});
    }
    a.push_back(url);
    return c;
  }
  if (spec.Kind == "srt") {
    a.insert(a.end(), {"-f", "mpegts", "-flush_packets", "1", url});
    return c;
  }
  const bool mkv = spec.Container == "mkv";
  const std::string format = mkv ? "matroska" : spec.Container == "mov" ? "mov" : "mp4";
  if (spec.SegmentMinutes >= 1) {
    a.insert(a.end(), {"-f", "segment", "-segment_time", std::to_string(int64_t{spec.SegmentMinutes} * 60),
                       "-segment_format", format});
    if (!mkv) a.insert(a.end(), {"-segment_format_options", "movflags=" + MovFlags(spec.Fragmented)});
    a.insert(a.end(), {"-reset_timestamps", "1"});
  } else {
    a.insert(a.end(), {"-f", format});
    if (mkv) {
      a.insert(a.end(), {"-cluster_time_limit", "2000"});
    } else {
      a.insert(a.end(), {"-movflags", MovFlags(spec.Fragmented)});
      if (spec.Fragmented) a.insert(a.end(), {"-frag_duration", "2000000"});
    }
  }
  c.Path = RecordingPaths::PathFor(spec, part);
  a.push_back(RecordingPaths::FfmpegTarget(spec, part));
  return c;
}

}  // namespace brenic::engine::output::ffmpeg
