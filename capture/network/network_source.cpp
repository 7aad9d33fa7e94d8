#include "capture/network/network_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <stdexcept>

#include "core/mono_clock.h"
#include "output/encoder/log_mask.h"
#include "platform/base/ascii.h"
#include "platform/base/cancel_source.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/base/url.h"
#include "platform/process/child_process.h"
#include "platform/process/f32_chunker.h"
#include "platform/process/inbound_fifo.h"
#include "platform/process/raw_frame_reader.h"
#include "platform/process/stderr_collector.h"

namespace brenic::engine::capture::network {

namespace {

constexpr size_t kMaxUrl = 500;
constexpr size_t kErrorChars = 4000;
constexpr int kPipeBytes = 1 << 20;
constexpr int kWaitExitMs = 2000;
constexpr auto kJoin = std::chrono::milliseconds(3000);
constexpr int64_t kRetryMs = 2000;
constexpr int64_t kRelistenMs = 200;
// Connected without a picture for this long ends the attempt, whatever the protocol.
constexpr int64_t kStallMs = 5000;
constexpr std::string_view kNoSoundOutput = "output file #1 does not contain any stream";

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (platform::EqualsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The local address a udp:// listener receives on: the host when it is a literal unicast address
// (127.0.0.1 then receives on loopback only); nothing (every interface) for no host, the any
// address, a multicast group (joined by ffmpeg itself) or a name.
std::optional<std::string> UdpBindAddress(std::string_view url) {
  if (!StartsWithIgnoreCase(url, "udp://")) return std::nullopt;
  const std::optional<platform::UrlParts> parts = platform::ParseAbsoluteUrl(url);
  if (!parts) return std::nullopt;
  std::string_view host = parts->Authority;
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.size() > 1 && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    if (a == INADDR_ANY || IN_MULTICAST(a)) return std::nullopt;
    return text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

VideoFormat CanvasFormat(int32_t width, int32_t height, Rational rate) {
  VideoFormat f;
  f.Width = width;
  f.Height = height;
  f.Pixel = PixelFormat::Nv12;
  f.Fps = rate;
  f.Matrix = ColorMatrix::Bt709;
  f.FullRange = false;
  return f;
}

}  // namespace

struct NetworkSource::Run {
  std::atomic<bool> stop{false};
  platform::CancelSource cancel;  // Stop: wakes every wait of the loop and the audio thread
  std::mutex state_mu;            // orders the loop's state reports against Stop
  bool stopped = false;           // guarded by state_mu
};

std::optional<std::string> NetworkSource::Validate(const std::string& url) {
  const std::optional<platform::UrlParts> parts = platform::ParseAbsoluteUrl(url);
  if (!parts) return "not an address";
  static constexpr std::string_view kSchemes[] = {"srt", "udp", "rtmp", "rtsp", "http", "rtmps", "rtsps", "https"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), parts->Scheme) == std::end(kSchemes)) {
    return "unsupported protocol " + parts->Scheme;
  }
  if (url.size() > kMaxUrl || url.find_first_of("\"\r\n") != std::string::npos) return "bad address";
  return std::nullopt;
}

bool NetworkSource::IsListener(std::string_view url) {
  if (StartsWithIgnoreCase(url, "srt://") && ContainsIgnoreCase(url, "mode=listener")) return true;
  if (StartsWithIgnoreCase(url, "rtmp://0.0.0.0")) return true;
  return StartsWithIgnoreCase(url, "udp://");
}

std::string NetworkSource::FfmpegUrl(std::string_view url) {
  std::string out(url);
  const size_t colon = out.find("://");
  if (colon != std::string::npos) {
    for (size_t i = 0; i < colon; ++i) out[i] = platform::AsciiLower(out[i]);
  }
  return out;
}

std::vector<std::string> NetworkSource::Arguments(std::string_view url, int32_t width, int32_t height, bool no_audio,
                                                  const std::string& audio_target) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-fflags",
                                "nobuffer+discardcorrupt", "-flags", "low_delay", "-probesize", "1000000",
                                "-analyzeduration", "1000000"};
  if (StartsWithIgnoreCase(url, "rtmp://0.0.0.0")) a.insert(a.end(), {"-listen", "1", "-timeout", "-1"});
  const bool rtsp = StartsWithIgnoreCase(url, "rtsp");
  if (rtsp) a.insert(a.end(), {"-rtsp_transport", "tcp", "-timeout", "5000000"});
  if (!IsListener(url) && !rtsp && !StartsWithIgnoreCase(url, "srt")) a.insert(a.end(), {"-rw_timeout", "5000000"});
  // Paced reading only for http(s): HLS segments then arrive evenly; on live protocols it would
  // keep a start-up burst as lasting delay.
  if (StartsWithIgnoreCase(url, "http")) a.push_back("-re");
  // ffmpeg binds a udp input to every interface whatever its host; the address goes as the
  // value of its own option, so nothing of the URL can become an option.
  if (const auto local = UdpBindAddress(url)) a.insert(a.end(), {"-localaddr", *local});
  const std::string w = std::to_string(width), h = std::to_string(height);
  a.insert(a.end(), {"-i", FfmpegUrl(url), "-map", "0:v:0?", "-vf",
                     "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease:flags=bilinear,pad=" + w + ":" + h +
                         ":(ow-iw)/2:(oh-ih)/2:color=black,format=nv12",
                     "-fps_mode", "passthrough", "-threads", "1", "-f", "rawvideo", "-pix_fmt", "nv12", "pipe:1"});
  if (!no_audio) {
    a.insert(a.end(), {"-map", "0:a:0?", "-ac", "2", "-ar", "48000", "-f", "f32le", audio_target});
  }
  return a;
}

std::string NetworkSource::StatusText(bool delivered_frames, bool listener, std::string_view error_text) {
  const std::string_view text = platform::TrimAscii(error_text);
  const size_t newline = text.find_last_of('\n');
  const std::string line = output::ffmpeg::LogMask::Mask(
      platform::TrimAscii(newline == std::string_view::npos ? text : text.substr(newline + 1)));
  if (delivered_frames) return line.empty() ? "the sender stopped" : "the sender stopped: " + line;
  if (!line.empty()) return line;
  return listener ? "waiting for the sender" : "no answer from the camera";
}

NetworkSource::NetworkSource(std::string name, std::string url, int32_t canvas_width, int32_t canvas_height,
                             Rational rate, FfmpegPathProvider ffmpeg)
    : VideoSourceBase(std::move(name), 4),
      url_(std::move(url)),
      format_(CanvasFormat(canvas_width, canvas_height, rate)),
      ffmpeg_(std::move(ffmpeg)),
      listener_(IsListener(url_)),
      audio_(std::make_shared<NetworkAudioSource>(Name())) {
  ChangeFormat(format_);
}

NetworkSource::~NetworkSource() {
  Stop();
  // The loop's waits all end on the stop flag; a loop still busy after Stop's bound is waited
  // for here, since it uses this object.
  std::lock_guard lock(life_mu_);
  thread_.Join(std::chrono::hours(1));
}

void NetworkSource::Start() {
  std::lock_guard lock(life_mu_);
  if (thread_.Running() && !thread_.Join(kJoin)) return;  // an earlier loop has not ended yet
  run_ = std::make_shared<Run>();
  SetState(SourceState::Starting);
  thread_ = platform::Thread(
      "net-" + Name(), [this, run = run_] { Loop(run); }, platform::ThreadPriority::AboveNormal);
}

void NetworkSource::Stop() {
  std::lock_guard lock(life_mu_);
  if (run_) {
    {
      std::lock_guard state_lock(run_->state_mu);
      run_->stopped = true;
    }
    run_->stop = true;
    run_->cancel.Cancel();
    thread_.Join(kJoin);
    run_.reset();
  }
  SetState(SourceState::Stopped);
}

void NetworkSource::Report(Run& run, SourceState state, std::optional<std::string> error) {
  std::lock_guard lock(run.state_mu);
  if (!run.stopped) SetState(state, std::move(error));
}

void NetworkSource::Loop(const std::shared_ptr<Run>& run) {
  auto wait = [&](int64_t ms) {
    platform::WaitFd(run->cancel.Fd(), POLLIN, {}, platform::MonoNowNs() + ms * platform::kNsPerMs);
  };
  while (!run->stop.load()) {
    std::optional<std::string> ffmpeg;
    try {
      if (ffmpeg_) ffmpeg = ffmpeg_();
    } catch (const std::exception&) {
      ffmpeg.reset();
    }
    if (!ffmpeg) {
      Report(*run, SourceState::Error, "ffmpeg missing");
      wait(kRetryMs);
      continue;
    }
    std::string error_text;
    bool stalled = false;
    const int64_t frames = Attempt(run, *ffmpeg, error_text, stalled);
    if (run->stop.load()) break;
    if (frames == 0 && !no_audio_.load() && ContainsIgnoreCase(error_text, kNoSoundOutput)) {
      no_audio_ = true;  // a sender without sound: every later attempt runs without that output
      continue;
    }
    Report(*run, SourceState::Disconnected, StatusText(frames > 0, listener_, error_text));
    wait(listener_ && frames > 0 ? kRelistenMs : kRetryMs);
  }
}

int64_t NetworkSource::Attempt(const std::shared_ptr<Run>& run, const std::string& ffmpeg, std::string& error_text,
                               bool& stalled) {
  // What the sound thread uses; it co-owns it, so a late end never touches freed memory.
  struct Sound {
    platform::CancelSource done;
    std::unique_ptr<platform::InboundFifo> fifo;
    std::shared_ptr<platform::ChildProcess> child;
  };
  auto sound = std::make_shared<Sound>();
  std::shared_ptr<platform::ChildProcess> child;
  platform::StderrCollector errors(platform::StderrCollector::Keep::Last, kErrorChars);
  platform::Thread sound_thread;
  bool ended_by_itself = false;
  int64_t frames = 0;
  const auto ring = Ring();
  const size_t frame_bytes = static_cast<size_t>(format_.BufferSize());
  const int64_t stall_ns = kStallMs * platform::kNsPerMs;
  try {
    // The sound pipe exists even when no sound is asked for: one path for every attempt.
    sound->fifo = std::make_unique<platform::InboundFifo>("brenic-net-" + std::to_string(getpid()) + "-");
    child = platform::ChildProcess::Spawn(
        ffmpeg, Arguments(url_, format_.Width, format_.Height, no_audio_.load(), sound->fifo->Url()));
    sound->child = child;
    errors.Start(child->TakeStderr(), "net-err-" + Name());
    if (run->stop.load()) throw std::runtime_error("stopped");  // Stop came during the spawn
    sound_thread = platform::Thread(
        "net-audio-" + Name(),
        [sound, run, audio = audio_] {
          try {
            auto chunker = std::make_unique<platform::F32Chunker>();
            for (;;) {
              const platform::FifoRead r =
                  sound->fifo->Read(chunker->Space(), sound->child->PidFd(), {&run->cancel, &sound->done});
              if (r.status != platform::IoStatus::Done) break;
              const std::span<const float> floats = chunker->Commit(r.bytes);
              if (!floats.empty()) audio->Ring().Write(floats, MonoClock::Now());
            }
          } catch (const std::exception&) {
            // The attempt's end says why; the sound just stops.
          }
        },
        platform::ThreadPriority::AboveNormal);

    if (State() != SourceState::Connected) {
      if (listener_) {
        Report(*run, SourceState::Disconnected, "waiting for the sender");
      } else {
        Report(*run, SourceState::Starting);
      }
    }
    platform::RawFrameReader reader(child->TakeStdout());
    reader.SetPipeBytes(kPipeBytes);  // about 3 reads per 1080p frame instead of 48
    while (!run->stop.load()) {
      if (frames > 0) {
        const platform::IoStatus ready =
            platform::WaitFd(reader.Fd(), POLLIN, {&run->cancel}, platform::MonoNowNs() + stall_ns);
        if (ready == platform::IoStatus::TimedOut) {
          stalled = true;
          break;
        }
        if (ready != platform::IoStatus::Done) break;
      }
      uint8_t* buffer = ring->BeginWrite(format_);
      if (buffer == nullptr) break;
      const platform::IoStatus status = reader.ReadFrame({buffer, frame_bytes}, {&run->cancel});
      if (status != platform::IoStatus::Done) {
        ring->AbortWrite();
        ended_by_itself = status == platform::IoStatus::Closed;
        break;
      }
      const int64_t now = MonoClock::Now();
      if (++frames == 1) Report(*run, SourceState::Connected);
      ring->EndWrite(now, -1);
      NoteArrival(now, format_.Fps);
    }
  } catch (const std::exception& e) {
    error_text += e.what();
    error_text += "\n";
  }

  if (child) {
    // ffmpeg that closed its output is on its way out (and may still be writing its last error
    // line): it gets a moment; a stalled or stopped one is killed at once.
    if (!(ended_by_itself && !run->stop.load() && child->WaitExit(kWaitExitMs))) child->KillTree();
  }
  sound->done.Cancel();
  sound_thread.Join(std::chrono::milliseconds(kWaitExitMs));
  // The text is read only after the stderr reader has ended: its last line is the one that says why.
  errors.Join();
  error_text += errors.Text();
  return frames;
}

}  // namespace brenic::engine::capture::network
