// NetworkSource: a network stream (SRT, UDP, RTMP, RTSP, HTTP and their TLS forms) as a video
// input plus a sound face (NetworkAudioSource). One ffmpeg at a time connects to the sender (or
// listens for it) and writes NV12 pictures fitted to the canvas on its stdout and float stereo
// on a private FIFO; when it ends, the reason becomes the status and a new attempt follows, for
// ever, until Stop.
// - The URL reaches ffmpeg as one argument with its scheme in lower case (ffmpeg's protocol names
//   are case-sensitive), never as an option. It stays visible in /proc/<pid>/cmdline (ffmpeg 5.1
//   cannot read it from elsewhere); mount /proc with hidepid=2 on shared machines.
// - Status texts carry only ffmpeg's last error line, masked by LogMask: stream keys, pass
//   phrases and user:password never reach the state or the last error.
// - A stall watchdog ends an attempt that is Connected but gets no picture for 5 s ("the sender
//   stopped"), for every protocol: UDP and a frozen HLS playlist would wait for ever, and RTMP and
//   RTSP notice a silent server only after about 10 s. A line ffmpeg wrote before is kept.
// - A sender without sound is detected once ("Output file #1 does not contain any stream"):
//   later attempts run without the sound output.
// Threads: "net-" + name runs the attempts (spawn, read pictures, reap); "net-audio-" + name, one
// per attempt, moves the sound; "net-err-" + name collects stderr. Only "net-" + name kills and
// reaps ffmpeg: Stop sets the flag, wakes every wait and joins (3 s; the thread co-owns its state
// and sets no state after Stop returned). Start does nothing while a loop still runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/network/network_audio_source.h"
#include "core/rational.h"
#include "core/video_source_base.h"
#include "platform/base/thread.h"

namespace brenic::engine::capture::network {

using FfmpegPathProvider = std::function<std::optional<std::string>()>;

class NetworkSource final : public VideoSourceBase {
 public:
  // Null when acceptable, else "not an address", "unsupported protocol <scheme>" or "bad address".
  static std::optional<std::string> Validate(const std::string& url);
  // srt with mode=listener, rtmp on 0.0.0.0, and any udp address are received, never called.
  // A listener binds the host of its address: a udp:// or srt:// host that is a literal unicast
  // address receives on that address only (udp://127.0.0.1:5000: loopback only); no host or the
  // any address, every interface; a udp multicast group is joined.
  static bool IsListener(std::string_view url);
  // The URL as ffmpeg gets it: the scheme lower-cased, the rest as typed.
  static std::string FfmpegUrl(std::string_view url);
  // ffmpeg's arguments for one attempt; audio_target names the sound pipe for ffmpeg.
  static std::vector<std::string> Arguments(std::string_view url, int32_t width, int32_t height, bool no_audio,
                                            const std::string& audio_target);
  // The status after an attempt: from ffmpeg's error text (its last line, masked).
  static std::string StatusText(bool delivered_frames, bool listener, std::string_view error_text);

  // The format is fixed: canvas size, Nv12, the canvas rate, Bt709, limited range.
  NetworkSource(std::string name, std::string url, int32_t canvas_width, int32_t canvas_height, Rational rate,
                FfmpegPathProvider ffmpeg);
  ~NetworkSource() override;

  std::string Kind() const override { return "network"; }
  std::shared_ptr<NetworkAudioSource> Audio() const { return audio_; }
  bool Listener() const { return listener_; }

  void Start() override;
  void Stop() override;

 private:
  struct Run;
  void Loop(const std::shared_ptr<Run>& run);
  // One ffmpeg run; returns the frames it delivered and fills error_text.
  int64_t Attempt(const std::shared_ptr<Run>& run, const std::string& ffmpeg, std::string& error_text, bool& stalled);
  void Report(Run& run, SourceState state, std::optional<std::string> error = std::nullopt);

  const std::string url_;
  const VideoFormat format_;
  const FfmpegPathProvider ffmpeg_;
  const bool listener_;
  const std::shared_ptr<NetworkAudioSource> audio_;
  std::atomic<bool> no_audio_{false};  // loop thread; read by tests

  std::mutex life_mu_;          // serialises Start and Stop
  std::shared_ptr<Run> run_;    // guarded by life_mu_
  platform::Thread thread_;     // guarded by life_mu_
};

}  // namespace brenic::engine::capture::network
