// FfmpegEncoders: the H.264 encoder candidates and their probe. Each known encoder is tried once
// with a one-second test encode; the results are cached in "ffmpeg-probe.json" under the data
// folder and stay valid while neither the ffmpeg version line nor the GPU adapter names change.
// Also the timed runner for short ffmpeg/ffprobe runs that other parts use.
// Stateless. Run, Version, ProbeOne and Probe block (a full probe up to about 70 s): call them on a
// command or supervisor thread, never on "render-clock" or "audio-mixer" or under the outputs lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output/encoder/probe_result.h"
#include "output/encoder/video_encoder_settings.h"

namespace brenic::engine::output::ffmpeg {

struct RunResult {
  int ExitCode = -1;   // -1 on time-out
  std::string Output;  // stderr then stdout, as UTF-8 (invalid sequences -> U+FFFD); "timeout"
  double Ms = 0;       // ms, stopwatch around the run
};

class FfmpegEncoders {
 public:
  static constexpr const char* kSoftware = "libx264";
  static constexpr int kProbeTimeoutMs = 15000;
  static constexpr int kVersionTimeoutMs = 10000;

  // "h264_nvenc", "h264_qsv", "h264_vaapi", "libx264": hardware first, software last.
  static const std::vector<std::string>& Known();
  // "libopenh264" and "h264_mf" -> "libx264"; any other name unchanged.
  static std::string Normalize(const std::string& name);
  static bool IsHardware(const std::string& name);

  // Runs exe with stdin from /dev/null; throws platform::SpawnError when it cannot start.
  static RunResult Run(const std::string& exe, const std::vector<std::string>& args, int timeout_ms);
  // First line of "-hide_banner -version", trimmed; "timeout" on time-out, "?" on any error.
  static std::string Version(const std::string& ffmpeg_path);
  // <data folder>/ffmpeg-probe.json
  static std::string CachePath();
  // The test encode of one encoder. Never throws (an ffmpeg that cannot start is a failure).
  static ProbeResult ProbeOne(const std::string& ffmpeg_path, const std::string& name,
                              int timeout_ms = kProbeTimeoutMs);
  // Cached results for the key "<version>|<adapter names joined with ','>", or a fresh probe of
  // every known encoder (then written to the cache; a write failure is ignored).
  // adapter_names: the GPU adapters in the device list's order (empty without a GPU).
  static std::vector<ProbeResult> Probe(const std::string& ffmpeg_path, bool force,
                                        const std::optional<std::string>& cache_path,
                                        const std::vector<std::string>& adapter_names,
                                        int timeout_ms = kProbeTimeoutMs);
  // Encoders to try for the settings: ForceSoftware -> [libx264]; "auto" -> the usable known
  // encoders in known order (maybe none); else [Normalize(Encoder)] without the probe.
  static std::vector<std::string> Candidates(const std::vector<ProbeResult>& results,
                                             const engine::output::VideoEncoderSettings& video);
};

}  // namespace brenic::engine::output::ffmpeg
