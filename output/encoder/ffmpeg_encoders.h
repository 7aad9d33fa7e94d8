// FfmpegEncoders: the H.264 encoder candidates and their probe. Each known encoder is tried once
// with a one-second test encode; the results are cached in "ffmpeg-probe.json" under the data
// folder and stay valid while neither the ffmpeg version line nor the GPU adapter names change.
// A hardware encoder whose device node is missing (VA-API and QSV need a DRM render node,
// NVENC the NVIDIA device) is ruled out without a test encode: a result of 0 ms that says why.
// Also the timed runner for short ffmpeg/ffprobe runs that other parts use.
// Stateless. Run, Version, ProbeOne and Probe block (a full probe up to about 70 s): call them on a
// probe or command thread, never on "render-clock" or "audio-mixer" or under the outputs lock. A
// cancel kills the running child at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/encoder/probe_result.h"
#include "output/encoder/video_encoder_settings.h"
#include "platform/base/cancel_source.h"

namespace brenic::engine::output::ffmpeg {

struct RunResult {
  int ExitCode = -1;   // -1 on time-out or cancel
  std::string Output;  // stderr then stdout, as UTF-8 (invalid sequences -> U+FFFD); "timeout", "cancelled"
  double Ms = 0;       // ms, stopwatch around the run
  bool Cancelled = false;
};

// How a probe runs; the defaults are the engine's.
struct ProbeOptions {
  static constexpr int kDefaultTimeoutMs = 15000;
  int TimeoutMs = kDefaultTimeoutMs;               // per test encode
  std::string DeviceRoot = "/dev";                 // where the device checks look (tests: a folder)
  const platform::CancelSource* Cancel = nullptr;  // kills the running child; Probe then throws
};

// A probe whose cancel fired: its results are incomplete and never cached.
class ProbeCancelled : public std::runtime_error {
 public:
  ProbeCancelled() : std::runtime_error("encoder probe cancelled") {}
};

class FfmpegEncoders {
 public:
  static constexpr const char* kSoftware = "libx264";
  static constexpr int kProbeTimeoutMs = ProbeOptions::kDefaultTimeoutMs;
  static constexpr int kVersionTimeoutMs = 10000;
  static constexpr const char* kNoRenderNode = "no DRM render node";
  static constexpr const char* kNoNvidiaDevice = "no NVIDIA device";

  // "h264_nvenc", "h264_qsv", "h264_vaapi", "libx264": hardware first, software last.
  static const std::vector<std::string>& Known();
  // "libopenh264" and "h264_mf" -> "libx264"; any other name unchanged.
  static std::string Normalize(const std::string& name);
  static bool IsHardware(const std::string& name);

  // Runs exe with stdin from /dev/null; throws platform::SpawnError when it cannot start.
  static RunResult Run(const std::string& exe, const std::vector<std::string>& args, int timeout_ms,
                       const platform::CancelSource* cancel = nullptr);
  // First line of "-hide_banner -version", trimmed; "timeout" on time-out, "?" on any error or
  // cancel.
  static std::string Version(const std::string& ffmpeg_path, const platform::CancelSource* cancel = nullptr);
  // <data folder>/ffmpeg-probe.json
  static std::string CachePath();
  // Why the encoder's device cannot exist under device_root (kNoRenderNode, kNoNvidiaDevice);
  // null for an encoder without a device rule (software, or unknown).
  static std::optional<std::string> MissingDevice(const std::string& name, const std::string& device_root);
  // The test encode of one encoder, or its rule-out when its device is missing. Never throws (an
  // ffmpeg that cannot start is a failure; a cancelled run fails with "cancelled").
  static ProbeResult ProbeOne(const std::string& ffmpeg_path, const std::string& name,
                              const ProbeOptions& options = {});
  // Cached results for the key "<version>|<adapter names joined with ','>", or a fresh probe of
  // every known encoder (then written to the cache unless a test encode timed out; a write
  // failure is ignored). A cache whose device rule-outs no longer match the device nodes is
  // probed again.
  // adapter_names: the GPU adapters in the device list's order (empty without a GPU).
  // Throws ProbeCancelled once options.Cancel fired (nothing is written then).
  static std::vector<ProbeResult> Probe(const std::string& ffmpeg_path, bool force,
                                        const std::optional<std::string>& cache_path,
                                        const std::vector<std::string>& adapter_names,
                                        const ProbeOptions& options = {});
  // The settings choose their encoder from the probe: Encoder "auto" without ForceSoftware.
  static bool UsesProbe(const engine::output::VideoEncoderSettings& video);
  // Encoders to try for the settings: ForceSoftware -> [libx264]; "auto" -> the usable known
  // encoders in known order (maybe none); else [Normalize(Encoder)] without the probe.
  static std::vector<std::string> Candidates(const std::vector<ProbeResult>& results,
                                             const engine::output::VideoEncoderSettings& video);
};

}  // namespace brenic::engine::output::ffmpeg
