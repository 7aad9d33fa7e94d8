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
  // The input's streams are found by reading it: half a second of the encoder's stream holds both,
  // as its muxer interleaves them; the byte cap only bounds a broken input (a large first keyframe
  // must not end the search before the first sound packet).
  a = {"-hide_banner", "-loglevel", "warning", "-progress", "pipe:1", "-nostats", "-probesize", kProbeBytes,
       "-analyzeduration", kProbeUs, "-f", "mpegts", "-i", "pipe:0", "-map", "0", "-c", "copy"};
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
  // A file that survives a kill (fragmented MP4/MOV, Matroska) is cut every half second and each
  // piece written at once (flush_packets; else ffmpeg's output buffer holds seconds of it), so a
  // killed remuxer loses at most the piece it was filling and the first piece is on disk about
  // half a second after the first key chunk. A faststart file writes each packet at once too:
  // what the remuxer holds back is then never more than the room kept for the file's end
  // (RecordingRoom) assumes, and its size on disk is what it has taken.
  const std::string fragment_us = std::to_string(int64_t{kFragmentMs} * 1000);
  const std::string cluster_ms = std::to_string(kFragmentMs);
  if (spec.SegmentMinutes >= 1) {
    a.insert(a.end(), {"-f", "segment", "-segment_time", std::to_string(int64_t{spec.SegmentMinutes} * 60),
                       "-segment_format", format});
    if (mkv) {
      a.insert(a.end(), {"-segment_format_options", "cluster_time_limit=" + cluster_ms + ":flush_packets=1"});
    } else if (spec.Fragmented) {
      a.insert(a.end(), {"-segment_format_options",
                         "movflags=" + MovFlags(true) + ":frag_duration=" + fragment_us + ":flush_packets=1"});
    } else {
      a.insert(a.end(), {"-segment_format_options", "movflags=" + MovFlags(false) + ":flush_packets=1"});
    }
    a.insert(a.end(), {"-reset_timestamps", "1"});
  } else {
    a.insert(a.end(), {"-f", format});
    if (mkv) {
      a.insert(a.end(), {"-cluster_time_limit", cluster_ms});
    } else {
      a.insert(a.end(), {"-movflags", MovFlags(spec.Fragmented)});
      if (spec.Fragmented) a.insert(a.end(), {"-frag_duration", fragment_us});
    }
    a.insert(a.end(), {"-flush_packets", "1"});
  }
  c.Path = RecordingPaths::PathFor(spec, part);
  a.push_back(RecordingPaths::FfmpegTarget(spec, part));
  return c;
}

}  // namespace brenic::engine::output::ffmpeg
