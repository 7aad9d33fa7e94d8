/*
 * Runs one ffmpeg encoder process and the threads that feed it and drain it. OnFrame stages a
 * program texture into one of the GPU set's slots and queues the slot with its due time.
 * VideoWriter reads slots back into RawFrameQueue buffers and paces them with FramePacer;
 * VideoPipe writes whole frames to ffmpeg's stdin. AudioWriter aligns queued blocks with
 * AudioAligner and writes them to a private FIFO, and TsReader cuts stdout into chunks for Fanout.
 * Run starts all of this, watches until exit, Stop or stalled output, then joins the threads and
 * gives the GPU set back.
 */
#include "output/encoder/encoder_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/regex.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "output/encoder/audio_aligner.h"
#include "output/encoder/audio_block_queue.h"
#include "output/encoder/encoder_args.h"
#include "output/encoder/frame_pacer.h"
#include "output/encoder/log_mask.h"
#include "output/encoder/origin_history.h"
#include "output/encoder/raw_frame_queue.h"
#include "output/encoder/ts_chunker.h"
#include "platform/base/cancel_source.h"
#include "platform/base/event.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/base/thread.h"
#include "platform/process/child_process.h"
#include "platform/process/lines.h"
#include "platform/process/private_fifo.h"

namespace brenic::engine::output::ffmpeg {

// The audio pipe receives the raw float bytes as they lie in memory, which matches f32le only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "the audio pipe carries f32le as stored");

namespace {

// The longest a waiting loop sleeps before it checks stopping again.
constexpr auto kSlice = std::chrono::milliseconds(200);
// The retry interval for opening the audio FIFO before ffmpeg has opened its read end.
constexpr int64_t kRetryNs = 10 * platform::kNsPerMs;
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kSilenceBytes = 65536;
// After a stop, Run waits this long for ffmpeg to exit before killing its process tree.
constexpr int kStopWaitMs = 5000;
constexpr int kExitWaitMs = 3000;
constexpr auto kJoin = std::chrono::milliseconds(5000);
// Progress lines are logged at most once per 10 s.
constexpr int64_t kProgressLogNs = 10'000 * platform::kNsPerMs;
// Raw frames that may wait for the encoder's stdin (its start, a stall): 6 s at 720p, 2.7 s at 1080p.
constexpr int64_t kQueuedFrameBytes = 256 * 1024 * 1024;

// Silence is written from this zero buffer in pieces of at most 64 KiB.
const unsigned char kZeros[kSilenceBytes] = {};

// One raw frame as the encoder reads it (GpuSet::FrameBytes).
size_t FrameBytesOf(const VideoEncoderSettings& video, bool nv12) {
  // Width and height are clamped to at least 1. For example, 1280x720 needs 1382400 bytes per
  // frame as NV12 and 3686400 as BGRA.
  const size_t pixels = static_cast<size_t>(std::max(video.Width, 1)) * static_cast<size_t>(std::max(video.Height, 1));
  return nv12 ? pixels * 3 / 2 : pixels * 4;
}

const boost::regex& ProgressPattern() {
  // Any line with fps= followed by speed= is progress; numbers that do not parse keep the old value.
  static const boost::regex re(R"(fps=\s*([\d.]*).*?speed=\s*([\d.]*))", boost::regex::perl);
  return re;
}

// Matched case-insensitively; a matching stderr line replaces the session error with its masked,
// trimmed text.
const boost::regex& ErrorPattern() {
  static const boost::regex re("error|fail|cannot|unable|not supported|invalid",
                               boost::regex::perl | boost::regex::icase);
  return re;
}

// Stores only when the whole capture parses, so an empty capture such as fps=N/A keeps the
// previous value; from_chars ignores the locale.
void ParseInto(const boost::ssub_match& m, std::atomic<double>& into) {
  if (!m.matched || m.length() == 0) return;
  double value = 0;
  const char* first = &*m.first;
  const char* last = first + m.length();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && end == last) into.store(value);
}

std::string TrimLine(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

// Shared by the session object and every thread it starts, each holding a shared_ptr to it, so the
// state lives until the last of them lets go.
struct EncoderSession::State {
  explicit State(EncoderSessionSetup s)
      : setup(std::move(s)),
        counters(setup.Counters ? setup.Counters : std::make_shared<EncoderCounters>()),
        started_at(std::chrono::system_clock::now()),
        frames(std::make_unique<RawFrameQueue>(FrameBytesOf(setup.Video, setup.Nv12), kQueuedFrameBytes)) {}

  const EncoderSessionSetup setup;
  const std::shared_ptr<EncoderCounters> counters;
  const std::chrono::system_clock::time_point started_at;
  const std::unique_ptr<RawFrameQueue> frames;  // frames read back, waiting for the encoder's stdin

  // Set by Run before the threads start, then read only.
  std::shared_ptr<platform::ChildProcess> process;
  std::string fifo_path;

  // Cancelled by Wake, which ends the FIFO-open waits, the audio pipe writes and the watchdog's
  // exit wait early.
  platform::CancelSource wake;  // cancelled on stopping: breaks pipe and FIFO waits
  std::atomic<bool> stopping{false};
  std::atomic<bool> requested{false};
  std::atomic<bool> closed{false};   // the GPU set went back; nothing may touch it
  std::atomic<bool> ready{false};    // the slots are installed
  std::atomic<bool> audio_connected{false};
  // Set by VideoWriter from the pacer; Origin() returns it.
  std::atomic<int64_t> origin{-1};   // ns: the newest
  OriginHistory origins;             // each block's own
  std::atomic<int64_t> output_bytes{0};
  std::atomic<int64_t> video_starts{0};     // video PES starts handed to Fanout
  std::atomic<bool> output_ended{false};    // the encoder's stdout reached its end
  mutable std::mutex written_mu;
  // Set by VideoPipe only after every write of an entry has gone through, and read by
  // WrittenSince.
  int64_t written_position = -1;  // guarded by written_mu: the newest frame of its own written
  int64_t written_due = -1;       // guarded by written_mu: its due time
  std::atomic<int64_t> silence_ms{0};
  std::atomic<int64_t> tap_ns{0}, tap_count{0};
  std::atomic<int64_t> readback_ns{0}, readback_count{0};
  std::atomic<int> exit_code{-1};
  std::atomic<bool> exited{false};
  platform::Event video_started;

  mutable std::mutex error_mu;
  std::optional<std::string> error;  // guarded by error_mu

  std::mutex gpu_mu;  // GPU lock: staging into slots, giving the set back
  std::mutex map_mu;  // map lock: reading slots back
  std::shared_ptr<GpuSet> gpu;  // written under gpu_mu + map_mu; read under either

  // A staged slot and the due time of the frame in it.
  struct Waiting {
    int slot;
    int64_t due;
  };
  std::mutex slot_mu;
  std::condition_variable slot_cv;
  // Slots free for staging, used as a stack.
  std::array<int, GpuSet::kSlots> free_stack{};  // guarded by slot_mu
  int free_count = 0;                            // guarded by slot_mu
  std::array<Waiting, GpuSet::kSlots> waiting{}; // guarded by slot_mu; ring, oldest at head
  int waiting_head = 0;                          // guarded by slot_mu
  int waiting_count = 0;                         // guarded by slot_mu
  int slots_made = 0;                            // guarded by slot_mu
  // True from Run's setup until VideoWriter takes the first waiting entry, which is always the
  // primed slot 0.
  bool primed_waiting = false;  // guarded by slot_mu; the captured first frame still waits

  std::mutex audio_mu;
  std::condition_variable audio_cv;
  AudioBlockQueue audio_queue;  // guarded by audio_mu

  int64_t last_progress_log_ns = 0;  // ffmpeg-stderr only

  void Log(std::string_view text) const {
    if (setup.Log) setup.Log->Write("enc", text);
  }
  void ReplaceError(std::string text) {
    std::lock_guard lock(error_mu);
    error = std::move(text);
  }
  void SetErrorIfEmpty(std::string text) {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(text);
  }
  // The empty lock blocks make sure that a thread that has checked its wait predicate is already
  // blocked before notify runs, so no wake-up is lost between the check and the wait.
  void Wake() {
    wake.Cancel();
    frames->Close();
    { std::lock_guard lock(slot_mu); }
    slot_cv.notify_all();
    { std::lock_guard lock(audio_mu); }
    audio_cv.notify_all();
  }
  // The bound keeps a slot pushed twice from overrunning the array.
  void PushFree(int slot) {  // under slot_mu
    if (free_count < GpuSet::kSlots) free_stack[free_count++] = slot;
  }

  void OnStderr(const std::string& line);
  void VideoWriter();
  void VideoPipe();
  bool Plane(int slot, std::span<uint8_t> dst);
  void AudioWriter();
  void TsReader(platform::UniqueFd out);
};

// Runs on the stderr pump thread. Progress lines update the fps and speed counters and are logged
// at most once per 10 s; all other lines are logged and checked against ErrorPattern.
void EncoderSession::State::OnStderr(const std::string& line) {
  boost::smatch m;
  if (boost::regex_search(line, m, ProgressPattern())) {
    ParseInto(m[1], counters->EncoderFps);
    ParseInto(m[2], counters->EncoderSpeed);
    const int64_t now = platform::MonoNowNs();
    if (last_progress_log_ns == 0 || now - last_progress_log_ns > kProgressLogNs) {
      last_progress_log_ns = now;
      Log(TrimLine(line));
    }
    return;
  }
  Log(line);
  if (boost::regex_search(line, ErrorPattern())) ReplaceError(LogMask::Mask(TrimLine(line)));
}

// Retries Busy reads with a 1 ms timeout and releases map_mu between tries, so return_set can take
// the lock. Returns false once the set is closed or the session is stopping; an Empty slot is
// treated as a logic error.
bool EncoderSession::State::Plane(int slot, std::span<uint8_t> dst) {
  for (;;) {
    {
      std::lock_guard lock(map_mu);
      if (closed.load()) return false;
      switch (gpu->Read(slot, dst, platform::kNsPerMs)) {
        case GpuSet::ReadResult::Ok: return true;
        case GpuSet::ReadResult::Empty: throw std::logic_error("slot read before it was staged");
        case GpuSet::ReadResult::Busy: break;
      }
    }
    if (stopping.load()) return false;
    std::this_thread::yield();
  }
}

void EncoderSession::State::VideoWriter() {
  bool attached = false;
  // Copied under map_mu only to attach and detach the reader context on this thread.
  std::shared_ptr<GpuSet> set;  // only for the reader context; reads go through gpu under map_mu
  {
    std::lock_guard lock(map_mu);
    set = gpu;
  }
  try {
    if (set) {
      set->AttachReader();
      attached = true;
    }
    FramePacer pacer(setup.Video.FpsNum, setup.Video.FpsDen);
    while (!stopping.load()) {
      Waiting next{};
      {
        std::unique_lock lock(slot_mu);
        // A timeout returns false, and the loop goes back to check stopping.
        if (!slot_cv.wait_for(lock, kSlice, [&] { return waiting_count > 0 || stopping.load(); })) continue;
        if (stopping.load()) break;
        next = waiting[waiting_head];
        waiting_head = (waiting_head + 1) % GpuSet::kSlots;
        --waiting_count;
        primed_waiting = false;
      }
      // When no buffer is acquired, the slot is still given back below and the frame is discarded.
      const int buffer = frames->Acquire();
      const int64_t t0 = platform::MonoNowNs();
      const bool read = buffer >= 0 && Plane(next.slot, frames->Data(buffer));
      {
        std::lock_guard lock(slot_mu);
        // The slot goes back to the free stack before the read result is looked at, so it is not
        // lost on failure; after closed it belongs to the returned set and is not pushed.
        if (!closed.load()) PushFree(next.slot);
      }
      if (!read) {
        frames->Discard(buffer);
        continue;
      }
      readback_ns.fetch_add(platform::MonoNowNs() - t0);
      readback_count.fetch_add(1);

      // Zero writes means the pacer already holds a frame for this position, so this one is
      // skipped and counted.
      const FramePacer::Step step = pacer.Next(next.due);
      if (step.Writes == 0) {
        frames->Discard(buffer);
        counters->FramesSkipped.fetch_add(1);
        continue;
      }
      // Both before video-started, so the audio feed reads them after.
      origins.Set(pacer.Origin(), next.due);
      origin.store(pacer.Origin());
      if (step.First) video_started.Set();
      // Push fails only when the queue is closed, which ends the loop.
      if (!frames->Push({buffer, step.Writes, step.Duplicates, pacer.Last(), next.due})) break;
    }
  } catch (const std::exception& e) {
    if (!stopping.load()) SetErrorIfEmpty(std::string("video feed: ") + e.what());
    Log(std::string("video feed ended: ") + e.what());
  }
  // The pipe writer ends after its last whole frame and closes stdin: ffmpeg then ends the stream.
  frames->Close();
  if (attached) set->DetachReader();
}

// Writes each queue entry as Writes whole frames. The first Repeats writes send the previous frame
// again (when there is one) and the rest send the entry's own frame: Writes 3 with Repeats 2 sends
// previous, previous, new. A repeat is counted as duplicated even when no previous frame exists
// and the entry's own frame is sent instead.
void EncoderSession::State::VideoPipe() {
  try {
    while (!stopping.load()) {
      const std::optional<RawFrameQueue::Entry> entry = frames->Pop(kSlice);
      if (!entry) {
        if (frames->Closed()) break;
        continue;
      }
      const int previous = frames->Previous();
      for (int64_t i = 0; i < entry->Writes; ++i) {
        // Whole frames only: a stop between repeats ends here, never inside a frame.
        if (i > 0 && stopping.load()) break;
        const bool repeat = i < entry->Repeats && previous >= 0;
        const std::span<uint8_t> data = frames->Data(repeat ? previous : entry->Frame);
        const int rc = process->WriteStdin(data.data(), data.size());
        // An EPIPE from a closed stdin is reported as "write failed"; any other errno is reported
        // by its text.
        if (rc != 0) throw std::runtime_error(rc == EPIPE ? "write failed" : std::strerror(rc));
        counters->FramesWritten.fetch_add(1);
        if (i < entry->Repeats) counters->FramesDuplicated.fetch_add(1);
      }
      std::lock_guard lock(written_mu);
      written_position = entry->Position;
      written_due = entry->Due;
    }
  } catch (const std::exception& e) {
    if (!stopping.load()) SetErrorIfEmpty(std::string("video feed: ") + e.what());
    Log(std::string("video feed ended: ") + e.what());
  }
  frames->Close();  // the read-back side must not wait on a queue nobody empties
  // Closing stdin is the end-of-stream signal for ffmpeg's video input.
  process->CloseStdin();
}

// Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while no reader has it open, so the
// loop retries every 10 ms, and the wake fd cuts the wait short on stop. Any other errno is
// thrown.
void EncoderSession::State::AudioWriter() {
  platform::UniqueFd fd;
  try {
    // ffmpeg opens the pipe only after it has probed stdin: wait for it without holding up video.
    while (!stopping.load()) {
      fd.Reset(::open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (fd) break;
      if (errno != ENXIO) throw std::system_error(errno, std::generic_category(), "open audio pipe");
      platform::WaitFd(wake.Fd(), POLLIN, {}, platform::MonoNowNs() + kRetryNs);
    }
    if (!fd) return;
    audio_connected.store(true);
    (void)::fcntl(fd.Get(), F_SETPIPE_SZ, kPipeBytes);
    // No block is aligned before the first video frame has set the origin; meanwhile blocks pile
    // up in the queue, which drops its oldest when full.
    while (!stopping.load() && !video_started.WaitFor(kSlice)) {
    }
    if (stopping.load()) return;

    const int32_t rate = setup.Audio.SampleRate;
    const int32_t channels = std::max(setup.Audio.Channels, 1);
    AudioAligner aligner(rate);
    std::vector<float> block(AudioBlockQueue::kBlockFloats);
    auto write = [&](const void* data, size_t bytes) {
      const platform::IoStatus status = platform::WriteAll(fd.Get(), data, bytes, {&wake}, 0);
      if (status == platform::IoStatus::Done) return true;
      if (status == platform::IoStatus::Cancelled) return false;
      throw std::runtime_error(status == platform::IoStatus::Closed ? "write failed" : std::strerror(errno));
    };
    while (!stopping.load()) {
      size_t count = 0;
      int64_t deadline = 0;
      {
        std::unique_lock lock(audio_mu);
        if (!audio_cv.wait_for(lock, kSlice, [&] { return audio_queue.Size() > 0 || stopping.load(); })) continue;
        if (stopping.load()) break;
        audio_queue.Pop(block, &count, &deadline);
      }
      // Interleaved floats divided by the channel count give sample frames; for example, 960
      // floats in stereo are 480 frames.
      const int64_t frames = static_cast<int64_t>(count) / channels;
      // Uses the origin that was in force at the block's own deadline, so a later origin shift
      // does not move earlier blocks.
      const AudioAligner::Plan plan = aligner.Place(frames, deadline, origins.For(deadline));
      if (plan.Discard) continue;
      if (plan.Silence > 0) {
        // For example, 480 silent frames at 48000 Hz add 10 ms.
        silence_ms.fetch_add(static_cast<int64_t>(static_cast<__int128>(plan.Silence) * 1000 / rate));
        // Four bytes per float sample: 30 stereo frames of silence are 240 bytes.
        __int128 left = static_cast<__int128>(plan.Silence) * channels * 4;
        while (left > 0) {
          const size_t piece = static_cast<size_t>(std::min<__int128>(left, kSilenceBytes));
          if (!write(kZeros, piece)) return;
          left -= piece;
        }
      }
      if (plan.Skip < frames) {
        // Skip is in frames; multiplying by channels gives the first float of the block to send.
        const size_t from = static_cast<size_t>(plan.Skip * channels);
        if (!write(block.data() + from, (count - from) * sizeof(float))) return;
      }
    }
  } catch (const std::exception& e) {
    if (!stopping.load()) SetErrorIfEmpty(std::string("audio feed: ") + e.what());
    Log(std::string("audio feed ended: ") + e.what());
  }
}

// Reads stdout straight into the chunker's free space and commits what arrived, which hands
// finished chunks to Fanout. End of file or a read error ends the loop and marks the output ended;
// EINTR is retried.
void EncoderSession::State::TsReader(platform::UniqueFd out) {
  try {
    TsChunker chunker;
    const auto emit = [this](EncoderChunk chunk) {
      if (setup.Fanout) setup.Fanout(chunk);
    };
    for (;;) {
      const std::span<uint8_t> space = chunker.FreeSpace();
      const ssize_t n = ::read(out.Get(), space.data(), space.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output_bytes.fetch_add(n);
      chunker.Commit(static_cast<size_t>(n), emit);
      video_starts.store(chunker.VideoStarts());
    }
    output_ended.store(true);
  } catch (const std::exception& e) {
    if (!stopping.load()) Log(std::string("ts reader: ") + e.what());
  }
}

EncoderSession::EncoderSession(EncoderSessionSetup setup) : state_(std::make_shared<State>(std::move(setup))) {}

EncoderSession::~EncoderSession() = default;

// An environment value of "0" turns NV12 off. Odd widths or heights also use BGRA, since NV12's
// chroma planes are half size in both directions.
bool EncoderSession::Nv12For(const VideoEncoderSettings& video, const std::optional<std::string>& env_nv12) {
  if (env_nv12 && *env_nv12 == "0") return false;
  return video.Width % 2 == 0 && video.Height % 2 == 0;
}

// requested is stored before stopping, so any thread that sees stopping also sees the reason.
void EncoderSession::Stop(bool requested) {
  State& s = *state_;
  s.requested.store(requested);
  s.stopping.store(true);
  s.Wake();
}

// Picks a slot in order: a free one first. When all slots are in use and the primed frame still
// waits, the newest waiting frame is given up instead; otherwise the oldest waiting one is. In
// every other case the frame is dropped. Frames arriving before ready or after stopping are
// ignored and not counted.
void EncoderSession::OnFrame(const platform::gl::GlTexture& program, int64_t due_ns) {
  State& s = *state_;
  if (s.stopping.load() || !s.ready.load()) return;
  int slot = -1;
  {
    std::lock_guard lock(s.slot_mu);
    if (s.free_count > 0) {
      slot = s.free_stack[--s.free_count];
    } else if (s.slots_made == GpuSet::kSlots && s.primed_waiting && s.waiting_count > 1) {
      // The captured first frame starts the stream: the newest waiting frame is lost instead.
      slot = s.waiting[(s.waiting_head + s.waiting_count - 1) % GpuSet::kSlots].slot;
      --s.waiting_count;
      s.counters->FramesDropped.fetch_add(1);
    } else if (s.slots_made == GpuSet::kSlots && s.waiting_count > 0 && !s.primed_waiting) {
      slot = s.waiting[s.waiting_head].slot;  // the oldest waiting frame is lost
      s.waiting_head = (s.waiting_head + 1) % GpuSet::kSlots;
      --s.waiting_count;
      s.counters->FramesDropped.fetch_add(1);
    } else {
      s.counters->FramesDropped.fetch_add(1);
      return;
    }
  }
  const int64_t t0 = platform::MonoNowNs();
  // try_to_lock keeps the caller from ever blocking on the GPU lock; if the lock is held
  // elsewhere, the frame is dropped.
  std::unique_lock gpu(s.gpu_mu, std::try_to_lock);
  auto give_back = [&](bool dropped) {
    std::lock_guard lock(s.slot_mu);
    s.PushFree(slot);
    if (dropped) s.counters->FramesDropped.fetch_add(1);
  };
  if (!gpu.owns_lock()) {
    give_back(true);
    return;
  }
  // The set is closing or the session is stopping: the slot goes back without counting a drop.
  if (s.closed.load() || s.stopping.load() || !s.gpu) {
    give_back(false);
    return;
  }
  try {
    s.gpu->Stage(slot, program);
  } catch (const std::exception& e) {
    give_back(true);
    s.Log(std::string("tap failed: ") + e.what());
    return;
  }
  {
    std::lock_guard lock(s.slot_mu);
    // The frame is appended at the tail of the waiting ring, behind any primed frame.
    s.waiting[(s.waiting_head + s.waiting_count) % GpuSet::kSlots] = {slot, due_ns};
    ++s.waiting_count;
  }
  s.slot_cv.notify_one();
  gpu.unlock();
  s.tap_ns.fetch_add(platform::MonoNowNs() - t0);
  s.tap_count.fetch_add(1);
}

// Push copies into preallocated slots and never allocates; the lock is held only for that copy.
void EncoderSession::OnAudio(std::span<const float> samples, int64_t deadline_ns) {
  State& s = *state_;
  if (s.stopping.load()) return;
  {
    std::lock_guard lock(s.audio_mu);
    s.audio_queue.Push(samples, deadline_ns);
  }
  s.audio_cv.notify_one();
}

// Sets up the FIFO, the GPU set and the slot bookkeeping, spawns ffmpeg and starts five threads.
// It then watches until ffmpeg exits and tears everything down in order. It returns true only when
// the session was stopped on request; a failure during setup is rethrown after cleanup.
bool EncoderSession::Run() {
  const std::shared_ptr<State> sp = state_;
  State& s = *sp;
  if (!s.setup.GpuSets) throw std::invalid_argument("encoder session without a GPU set cache");
  const VideoEncoderSettings& video = s.setup.Video;
  std::optional<platform::PrivateFifo> fifo;
  platform::Thread stderr_pump, video_thread, pipe_thread, audio_thread, ts_thread;

  // Gives the set back once no thread can touch it; whole when all three slots came back.
  auto return_set = [&] {
    std::shared_ptr<GpuSet> set;
    int back = 0;
    {
      std::lock_guard gpu(s.gpu_mu);
      std::lock_guard map(s.map_mu);
      std::lock_guard slots(s.slot_mu);
      s.closed.store(true);
      s.ready.store(false);
      // Only slots on the free stack or waiting count as back; a slot VideoWriter holds at this
      // moment is missing, so the set is then returned as not whole.
      back = s.free_count + s.waiting_count;
      s.free_count = s.waiting_count = 0;
      set = std::move(s.gpu);
    }
    if (set) s.setup.GpuSets->Return(std::move(set), back == GpuSet::kSlots);
  };

  try {
    fifo.emplace("brenic-a-");
    s.fifo_path = fifo->Path();
    std::shared_ptr<GpuSet> set = s.setup.Primed;
    int64_t primed_due = s.setup.PrimedDue;
    // A primed set of the wrong size or format is returned whole, and a fresh set is taken without
    // a primed frame.
    if (set && (set->Width() != video.Width || set->Height() != video.Height || set->Nv12() != s.setup.Nv12)) {
      s.setup.GpuSets->Return(std::move(set), true);
      set = nullptr;
    }
    if (!set) {
      set = s.setup.GpuSets->Take(video.Width, video.Height, s.setup.Nv12);
      primed_due = -1;
    }
    {
      std::lock_guard gpu(s.gpu_mu);
      std::lock_guard map(s.map_mu);
      std::lock_guard slots(s.slot_mu);
      s.gpu = std::move(set);
      // The captured picture goes first: the stream starts with the program as it was at the
      // start, and the pacer repeats it until the first live frame.
      const int first = primed_due >= 0 ? 1 : 0;
      // Pushed from the top down, so slot `first` ends on top of the stack and is staged first;
      // slot 0 stays reserved while the primed frame waits in it.
      for (int i = GpuSet::kSlots - 1; i >= first; --i) s.PushFree(i);
      if (primed_due >= 0) {
        s.waiting[0] = {0, primed_due};
        s.waiting_head = 0;
        s.waiting_count = 1;
        s.primed_waiting = true;
      }
      s.slots_made = GpuSet::kSlots;
    }
    // ready is set before ffmpeg is spawned, so OnFrame can stage frames during startup; they wait
    // in the frame queue until stdin is read.
    s.ready.store(true);
    const std::vector<std::string> args =
        EncoderArgs::Build(s.setup.Encoder, video, s.setup.Audio, s.setup.Nv12, fifo->Url());
    std::string joined = "start:";
    for (const std::string& a : args) joined += " " + a;
    s.Log(joined);
    platform::SpawnOptions options;
    options.feed_stdin = true;
    s.process = platform::ChildProcess::Spawn(s.setup.FfmpegPath, args, options);
    // Each thread captures sp, a copy of the shared_ptr, so the State stays alive as long as any
    // of them runs.
    stderr_pump = platform::Lines::Pump(
        s.process->TakeStderr(), [sp](const std::string& line) { sp->OnStderr(line); }, "ffmpeg-stderr");
    video_thread = platform::Thread("ffmpeg-video-feed", [sp] { sp->VideoWriter(); },
                                    platform::ThreadPriority::AboveNormal);
    pipe_thread = platform::Thread("ffmpeg-video-out", [sp] { sp->VideoPipe(); }, platform::ThreadPriority::AboveNormal);
    audio_thread = platform::Thread("ffmpeg-audio-feed", [sp] { sp->AudioWriter(); });
    ts_thread = platform::Thread("ffmpeg-ts-reader",
                                 [sp, out = std::make_shared<platform::UniqueFd>(s.process->TakeStdout())] {
                                   sp->TsReader(std::move(*out));
                                 });
  } catch (...) {
    s.stopping.store(true);
    s.Wake();
    if (s.process) s.process->KillTree();
    return_set();
    throw;
  }

  // Watchdog: wakes on the exit, on Stop, or once per period.
  const int64_t period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.setup.WatchdogPeriod).count();
  std::optional<int> code;
  int64_t last_bytes = -1;
  int silent = 0;
  for (;;) {
    if (!s.stopping.load()) {
      // The wait ends when the process fd becomes readable at exit, when wake is cancelled, or
      // after one period.
      platform::WaitFd(s.process->PidFd(), POLLIN, {&s.wake}, platform::MonoNowNs() + period_ns);
    }
    code = s.process->WaitExit(0);
    if (code) break;
    // After a stop, exit is polled every 10 ms for up to 5 s, then the process tree is killed.
    if (s.stopping.load()) {
      const int64_t deadline = platform::MonoNowNs() + kStopWaitMs * platform::kNsPerMs;
      while (!code && platform::MonoNowNs() < deadline) {
        // The short-lived write open lets ffmpeg's blocked read open return, and closing it at the
        // end of this scope gives ffmpeg end of file on the audio input.
        if (!s.audio_connected.load()) {
          // ffmpeg waits in the FIFO's open when stdin ended before it got there: let it in and out.
          platform::UniqueFd poke(::open(s.fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        code = s.process->WaitExit(10);
      }
      if (!code) code = s.process->KillTree();
      break;
    }
    const int64_t bytes = s.output_bytes.load();
    // Periods without output growth are counted only after video has started. Ten in a row (about
    // 10 s with a 1 s period) set kNoOutputText as the error and kill ffmpeg.
    if (bytes != last_bytes || !s.video_started.IsSet()) {
      silent = 0;
    } else if (++silent >= 10) {
      s.ReplaceError(kNoOutputText);
      code = s.process->KillTree();
      break;
    }
    last_bytes = bytes;
  }

  // stopping is set and the exit code published before the joins, so ExitCode reports it while the
  // threads wind down.
  s.stopping.store(true);
  s.Wake();
  s.exit_code.store(*code);
  s.exited.store(true);
  fifo.reset();
  // Each join waits at most 5 s.
  video_thread.Join(kJoin);
  pipe_thread.Join(kJoin);
  audio_thread.Join(kJoin);
  ts_thread.Join(kJoin);
  stderr_pump.Join(kJoin);
  // The set goes back only after the joins, once no thread can still read or stage a slot.
  return_set();
  // An exit that nobody asked for reports "ffmpeg exit N" unless a more specific error was
  // recorded first.
  if (!s.requested.load()) s.SetErrorIfEmpty("ffmpeg exit " + std::to_string(*code));
  return s.requested.load();
}

bool EncoderSession::Ready() const { return state_->ready.load() && !state_->stopping.load(); }

std::optional<std::string> EncoderSession::Error() const {
  std::lock_guard lock(state_->error_mu);
  return state_->error;
}

// The average staging time in ms: for example, 30000000 ns over 10 taps gives 3.0.
double EncoderSession::TapMsAvg() const {
  const int64_t n = state_->tap_count.load();
  return n == 0 ? 0.0 : static_cast<double>(state_->tap_ns.load()) / 1e6 / static_cast<double>(n);
}

double EncoderSession::ReadbackMsAvg() const {
  const int64_t n = state_->readback_count.load();
  return n == 0 ? 0.0 : static_cast<double>(state_->readback_ns.load()) / 1e6 / static_cast<double>(n);
}

int64_t EncoderSession::OutputBytes() const { return state_->output_bytes.load(); }
int64_t EncoderSession::SilenceMs() const { return state_->silence_ms.load(); }
int64_t EncoderSession::Origin() const { return state_->origin.load(); }

// For example, 5 video starts while output is still running count as 4 complete frames.
int64_t EncoderSession::FramesOut() const {
  const State& s = *state_;
  const bool ended = s.output_ended.load();
  const int64_t starts = s.video_starts.load();
  // A frame is complete once the next one starts (or the stream ended).
  return ended ? starts : std::max<int64_t>(0, starts - 1);
}

// Returns the newest written position only if that frame's due time is at or after due_ns;
// otherwise it returns -1.
int64_t EncoderSession::WrittenSince(int64_t due_ns) const {
  const State& s = *state_;
  std::lock_guard lock(s.written_mu);
  return s.written_due >= due_ns ? s.written_position : -1;
}

bool EncoderSession::OutputEnded() const { return state_->output_ended.load(); }
// Empty until Run has stored the exit code.
std::optional<int> EncoderSession::ExitCode() const {
  if (!state_->exited.load()) return std::nullopt;
  return state_->exit_code.load();
}
std::chrono::system_clock::time_point EncoderSession::StartedAt() const { return state_->started_at; }
const EncoderCounters& EncoderSession::Counters() const { return *state_->counters; }

}  // namespace brenic::engine::output::ffmpeg
