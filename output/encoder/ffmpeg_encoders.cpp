#include "output/encoder/ffmpeg_encoders.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "output/encoder/app_folders.h"
#include "output/encoder/probe_cache.h"
#include "platform/base/ascii.h"
#include "platform/base/utf8.h"
#include "platform/process/captured_run.h"

namespace brenic::engine::output::ffmpeg {

namespace {

std::string Trim(std::string_view s) { return std::string(platform::TrimAscii(s)); }

// The last non-empty line (split at LF), trimmed; empty when there is none.
std::string LastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = Trim(std::string_view(text).substr(from, end - from));
    if (!line.empty()) return line;
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool HasRenderNode(const std::string& device_root) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(device_root + "/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// A cached result is the rule-out it would get now exactly when its device is missing now; else
// the device nodes changed since the probe (a render node passed into a container, a driver
// loaded) and the cache no longer tells the truth.
bool RuleOutsMatch(const std::vector<ProbeResult>& cached, const std::string& device_root) {
  for (const ProbeResult& r : cached) {
    const auto missing = FfmpegEncoders::MissingDevice(r.Name, device_root);
    const bool ruled_out = !r.Ok && r.Error && (*r.Error == FfmpegEncoders::kNoRenderNode ||
                                                *r.Error == FfmpegEncoders::kNoNvidiaDevice);
    if (missing.has_value() != ruled_out) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& FfmpegEncoders::Known() {
  static const std::vector<std::string> known{"h264_nvenc", "h264_qsv", "h264_vaapi", kSoftware};
  return known;
}

std::string FfmpegEncoders::Normalize(const std::string& name) {
  // Windows-era names in client scripts keep picking the software path.
  if (name == "libopenh264" || name == "h264_mf") return kSoftware;
  return name;
}

bool FfmpegEncoders::IsHardware(const std::string& name) { return Normalize(name) != kSoftware; }

RunResult FfmpegEncoders::Run(const std::string& exe, const std::vector<std::string>& args, int timeout_ms,
                              const platform::CancelSource* cancel) {
  const platform::CapturedRun run = platform::RunCaptured(exe, args, timeout_ms, cancel);
  RunResult result;
  result.Ms = run.ms;
  if (run.cancelled) {
    result.Output = "cancelled";
    result.Cancelled = true;
    return result;
  }
  if (run.timed_out) {
    result.Output = "timeout";
    return result;
  }
  result.ExitCode = run.exit_code;
  result.Output = platform::SanitizeUtf8(run.err + run.out);
  return result;
}

std::string FfmpegEncoders::Version(const std::string& ffmpeg_path, const platform::CancelSource* cancel) {
  try {
    const RunResult run = Run(ffmpeg_path, {"-hide_banner", "-version"}, kVersionTimeoutMs, cancel);
    if (run.Cancelled) return "?";
    return Trim(std::string_view(run.Output).substr(0, run.Output.find('\n')));
  } catch (const std::exception&) {
    return "?";
  }
}

std::string FfmpegEncoders::CachePath() { return AppDataFolder() + "/ffmpeg-probe.json"; }

std::optional<std::string> FfmpegEncoders::MissingDevice(const std::string& name, const std::string& device_root) {
  if (name == "h264_vaapi" || name == "h264_qsv") {
    if (!HasRenderNode(device_root)) return kNoRenderNode;
  } else if (name == "h264_nvenc") {
    if (!Exists(device_root + "/nvidia0") && !Exists(device_root + "/nvidiactl")) return kNoNvidiaDevice;
  }
  return std::nullopt;
}

ProbeResult FfmpegEncoders::ProbeOne(const std::string& ffmpeg_path, const std::string& name,
                                     const ProbeOptions& options) {
  ProbeResult result;
  result.Name = Normalize(name);
  result.Hardware = IsHardware(result.Name);
  if (auto missing = MissingDevice(result.Name, options.DeviceRoot)) {
    result.Error = std::move(missing);  // not usable, 0 ms: no test encode could pass
    return result;
  }
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
  const bool vaapi = result.Name == "h264_vaapi";
  if (vaapi) {
    // VA-API frames live on a device: open one and upload, or the encoder can never pass.
    args.insert(args.end(), {"-init_hw_device", "vaapi=va", "-filter_hw_device", "va"});
  }
  args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "1", "-vf",
                           vaapi ? "format=nv12,hwupload" : "format=nv12", "-c:v", result.Name, "-b:v", "3000k",
                           "-f", "null", "-"});
  try {
    const RunResult run = Run(ffmpeg_path, args, options.TimeoutMs, options.Cancel);
    result.Ms = run.Ms;
    result.Ok = run.ExitCode == 0;
    if (!result.Ok) {
      std::string last = LastLine(run.Output);
      result.Error = last.empty() ? "exit " + std::to_string(run.ExitCode) : std::move(last);
    }
  } catch (const std::exception& e) {
    // The text may carry the executable's path, which need not be UTF-8.
    result.Ok = false;
    result.Error = platform::SanitizeUtf8(e.what());
  }
  return result;
}

std::vector<ProbeResult> FfmpegEncoders::Probe(const std::string& ffmpeg_path, bool force,
                                               const std::optional<std::string>& cache_path,
                                               const std::vector<std::string>& adapter_names,
                                               const ProbeOptions& options) {
  const auto throw_if_cancelled = [&] {
    if (options.Cancel && options.Cancel->IsCancelled()) throw ProbeCancelled();
  };
  const std::string path = cache_path.value_or(CachePath());
  std::string key = Version(ffmpeg_path, options.Cancel) + "|";
  throw_if_cancelled();
  for (size_t i = 0; i < adapter_names.size(); ++i) key += (i ? "," : "") + adapter_names[i];
  if (!force) {
    auto cached = ProbeCache::Read(path, key);
    if (cached && RuleOutsMatch(*cached, options.DeviceRoot)) return std::move(*cached);
  }
  std::vector<ProbeResult> results;
  bool timed_out = false;
  for (const std::string& name : Known()) {
    results.push_back(ProbeOne(ffmpeg_path, name, options));
    throw_if_cancelled();
    timed_out = timed_out || results.back().Error == "timeout";
  }
  // A test encode that ran out of time tells of a busy machine, not of the encoder: cached, it
  // would keep a working encoder (libx264 on a starved start-up) unusable in every later run.
  if (!timed_out) ProbeCache::Write(path, key, results, std::time(nullptr));
  return results;
}

bool FfmpegEncoders::UsesProbe(const engine::output::VideoEncoderSettings& video) {
  return !video.ForceSoftware && video.Encoder == "auto";
}

std::vector<std::string> FfmpegEncoders::Candidates(const std::vector<ProbeResult>& results,
                                                    const engine::output::VideoEncoderSettings& video) {
  if (video.ForceSoftware) return {kSoftware};
  if (video.Encoder != "auto") return {Normalize(video.Encoder)};
  std::vector<std::string> usable;
  for (const std::string& name : Known()) {
    for (const ProbeResult& r : results) {
      if (r.Name == name && r.Ok) {
        usable.push_back(name);
        break;
      }
    }
  }
  return usable;
}

}  // namespace brenic::engine::output::ffmpeg
