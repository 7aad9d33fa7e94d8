#include "media/decode_session.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "media/session_clock.h"
#include "output/encoder/log_mask.h"
#include "platform/base/ascii.h"
#include "platform/base/event.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"
#include "platform/process/child_process.h"
#include "platform/process/f32_chunker.h"
#include "platform/process/inbound_fifo.h"
#include "platform/process/raw_frame_reader.h"
#include "platform/process/stderr_collector.h"

namespace brenic::engine::media {

using platform::IoStatus;

namespace {

std::atomic<uint64_t> next_id{1};

constexpr auto kSessionJoinBound = std::chrono::milliseconds(2000);
constexpr int kExitWaitMs = 3000;
constexpr auto kSlice = std::chrono::milliseconds(100);

}  // namespace

struct DecodeSession::Shared {
  Shared(std::shared_ptr<ISessionSink> s, uint64_t session_id, const SessionParams& p)
      : sink(std::move(s)),
        id(session_id),
        format(p.request.format),
        has_video(p.request.info.HasVideo),
        clock(p.time ? *p.time : platform::SystemTimeSource(), p.paused) {}

  // Serialised with Stop: no second reap, no kill of a reaped (maybe reused) group.
  void KillChild() {
    std::lock_guard lock(child_mu);
    child->KillTree();
  }
  // The exit code once ffmpeg has exited within timeout_ms; none when still running or stopping.
  std::optional<int> WaitChildExit(int timeout_ms) {
    const int64_t deadline = platform::MonoNowNs() + int64_t{timeout_ms} * platform::kNsPerMs;
    if (platform::WaitFd(child->PidFd(), POLLIN, {&cancel}, deadline) != IoStatus::Done) return std::nullopt;
    std::lock_guard lock(child_mu);
    return child->WaitExit(0);
  }
  bool Stopping() const { return stopping.load(std::memory_order_acquire); }

  const std::shared_ptr<ISessionSink> sink;
  const uint64_t id;
  const VideoFormat format;
  const bool has_video;
  SessionClock clock;
  std::atomic<bool> stopping{false};
  platform::CancelSource cancel;
  std::optional<platform::InboundFifo> fifo;  // with sound; read by the sound thread
  std::shared_ptr<platform::ChildProcess> child;
  std::mutex child_mu;                     // held while reaping or killing
  platform::RawFrameReader stdout_reader;  // picture thread
  platform::StderrCollector errors{platform::StderrCollector::Keep::First, kMaxErrorText};
  platform::Event sound_done{false, false};
  // Its own allocation: a reader of the position may hold it after the session is gone.
  const std::shared_ptr<std::atomic<int64_t>> frames_shown = std::make_shared<std::atomic<int64_t>>(0);
};

DecodeSession::DecodeSession(std::shared_ptr<ISessionSink> sink, SessionParams params)
    : id_(next_id.fetch_add(1)), start_(params.request.start), speed_(params.request.speed) {
  auto s = std::make_shared<Shared>(std::move(sink), id_, params);
  if (params.request.info.HasAudio) {
    s->fifo.emplace("brenic-media-" + std::to_string(getpid()) + "-");
    params.request.audio_url = s->fifo->Url();
  }
  s->child = platform::ChildProcess::Spawn(params.ffmpeg, DecodeArgs::Build(params.request));
  s->stdout_reader = platform::RawFrameReader(s->child->TakeStdout());
  s->errors.Start(s->child->TakeStderr(), "media-err " + params.name);
  shared_ = s;
  try {
    audio_ = platform::Thread(
        "media-audio " + params.name, [s] { AudioLoop(*s); }, platform::ThreadPriority::AboveNormal);
    video_ = platform::Thread(
        "media-video " + params.name, [s] { VideoLoop(*s); }, platform::ThreadPriority::AboveNormal);
  } catch (...) {
    Stop();  // a started sound thread must not wait for a pipe nobody writes
    throw;
  }
}

DecodeSession::~DecodeSession() {
  Stop();
  Join();
}

int64_t DecodeSession::FramesShown() const { return shared_->frames_shown->load(std::memory_order_acquire); }
std::shared_ptr<const std::atomic<int64_t>> DecodeSession::FramesCounter() const { return shared_->frames_shown; }
void DecodeSession::Pause() { shared_->clock.Pause(); }
void DecodeSession::Resume() { shared_->clock.Resume(); }
bool DecodeSession::Paused() const { return shared_->clock.Paused(); }
pid_t DecodeSession::Pid() const { return shared_->child->Pid(); }
std::string DecodeSession::PipeFolder() const { return shared_->fifo ? shared_->fifo->Folder() : std::string(); }

void DecodeSession::Stop() {
  shared_->stopping.store(true, std::memory_order_release);
  shared_->cancel.Cancel();
  shared_->KillChild();
}

void DecodeSession::Join() {
  video_.Join(kSessionJoinBound);
  audio_.Join(kSessionJoinBound);
}

void DecodeSession::VideoLoop(Shared& s) {
  bool failed = false;
  try {
    if (s.has_video) {
      std::vector<uint8_t> buffer(static_cast<size_t>(s.format.BufferSize()));
      const double interval = s.format.Fps.PeriodMs() / 1000;
      bool first_shown = false;
      while (!s.Stopping()) {
        const IoStatus read = s.stdout_reader.ReadFrame(buffer, {&s.cancel});
        if (read == IoStatus::Failed) {
          throw std::system_error(s.stdout_reader.Error(), std::generic_category(), "read from ffmpeg");
        }
        if (read != IoStatus::Done) break;
        const int64_t shown = s.frames_shown->load(std::memory_order_relaxed);
        if (!first_shown && shown == 0 && s.clock.Paused()) {
          // A cued session shows its first picture at once and then holds.
          s.sink->Frame(buffer, s.clock.Time().Now());
          first_shown = true;
        }
        if (!s.clock.WaitFor(static_cast<double>(shown) * interval, 0, s.stopping)) break;
        s.sink->Frame(buffer, s.clock.Time().Now());
        s.frames_shown->store(shown + 1, std::memory_order_release);
      }
    } else {
      while (!s.sound_done.WaitFor(kSlice) && !s.Stopping()) {
      }
    }
    if (!s.Stopping()) {
      // stdout ends when ffmpeg exits, once its last sound is in the pipe.
      const std::optional<int> code = s.WaitChildExit(kExitWaitMs);
      failed = code.has_value() && *code != 0;
      // Still running 3 s after its output ended counts as a clean end; the kill ends the pipe.
      s.KillChild();
      // Report the end once the sound still in the pipe has been played.
      while (!s.sound_done.WaitFor(kSlice) && !s.Stopping()) {
      }
    }
  } catch (const std::exception&) {
    failed = true;
  }
  s.KillChild();
  if (s.Stopping()) return;
  s.errors.Join(kSessionJoinBound);
  const std::string text = output::ffmpeg::LogMask::Mask(std::string(platform::TrimAscii(s.errors.Text())));
  if (!s.Stopping()) s.sink->Ended(s.id, failed, text);
}

void DecodeSession::AudioLoop(Shared& s) {
  struct Done {
    platform::Event& e;
    ~Done() { e.Set(); }
  } done{s.sound_done};
  if (!s.fifo) return;
  try {
    auto chunker = std::make_unique<platform::F32Chunker>();
    const double rate = s.format.Fps.Value();
    int64_t written = 0;
    while (!s.Stopping()) {
      const platform::FifoRead read = s.fifo->Read(chunker->Space(), s.child->PidFd(), {&s.cancel});
      if (read.status != IoStatus::Done) break;
      if (!s.clock.WaitFor(static_cast<double>(written) / kSampleRate, kSoundLeadMs, s.stopping)) break;
      const std::span<const float> samples = chunker->Commit(read.bytes);
      if (!samples.empty()) s.sink->Sound(samples, s.clock.Time().Now());
      written += static_cast<int64_t>(samples.size() / 2);
      if (!s.has_video) {
        s.frames_shown->store(platform::ToInt64(static_cast<double>(written) / kSampleRate * rate),
                             std::memory_order_release);
      }
    }
  } catch (const std::exception&) {
    // A broken pipe or a failing sink ends the sound only; the picture thread decides the end.
  }
}

}  // namespace brenic::engine::media
