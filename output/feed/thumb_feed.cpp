/*
 * Turns tapped GPU pictures into tagged JPEG thumbnails through a supervised ffmpeg child. Start
 * makes a fixed pool of staging buffers and a supervisor thread. Tap, on the caller's render
 * thread, copies a texture into a free buffer and queues it with its tag. Each RunOnce spawns
 * ffmpeg together with a writer that reads buffers back and feeds raw BGRA to stdin, a reader that
 * cuts stdout into JPEGs, and a stderr pump; pending_ pairs each JPEG with the tag of the picture
 * written for it, in order. The locks are taken in the order gpu_mu_, map_mu_, queue_mu_.
 */
#include "output/feed/thumb_feed.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/mono_clock.h"
#include "output/encoder/log_mask.h"
#include "output/feed/child_state.h"
#include "output/feed/jpeg_splitter.h"
#include "platform/base/ascii.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"
#include "platform/process/child_process.h"
#include "platform/process/lines.h"
#include "render/gpu_device.h"

namespace brenic::engine::output {

namespace {

constexpr const char* kTag = "thumbs";

}  // namespace

ThumbFeed::ThumbFeed(render::GpuDevice& device, std::string ffmpeg_path, ffmpeg::RollingLog& log, ThumbTimings timings)
    : device_(device), ffmpeg_(std::move(ffmpeg_path)), log_(log), timings_(timings) {}

ThumbFeed::~ThumbFeed() { Dispose(); }

// Raw BGRA at the thumbnail size goes in and MJPEG comes out; passthrough timing and flushing
// every packet make each written picture leave as exactly one JPEG straight away, which the tag
// pairing in Reader depends on.
std::vector<std::string> ThumbFeed::Args() {
  return {"-hide_banner", "-loglevel", "error", "-nostats", "-f", "rawvideo", "-pix_fmt", "bgra", "-video_size",
          std::to_string(kWidth) + "x" + std::to_string(kHeight), "-framerate", "10", "-thread_queue_size", "0",
          "-i", "pipe:0", "-an", "-fps_mode", "passthrough", "-c:v", "mjpeg", "-q:v", std::to_string(kQuality),
          "-pix_fmt", "yuvj420p", "-threads", "1", "-f", "image2pipe", "-flush_packets", "1", "pipe:1"};
}

// Returns 0 both when no run is live and once the child has an exit code, so a dead child's pid is
// never reported.
int32_t ThumbFeed::Pid() const {
  std::lock_guard lock(proc_mu_);
  if (!process_ || process_->ExitCode()) return 0;
  return process_->Pid();
}

void ThumbFeed::Log(const std::string& text) const { log_.Write(kTag, text); }

// Runs at most once and never after Dispose. The buffers are made on the device's context, then
// published under the map and queue locks. The supervisor holds a shared_ptr from
// shared_from_this, so the feed must itself be owned by a shared_ptr.
void ThumbFeed::Start() {
  std::lock_guard life(life_mu_);
  if (started_ || disposed_.load()) return;
  {
    std::lock_guard gpu(gpu_mu_);
    std::vector<std::unique_ptr<platform::gl::StagingBuffer>> made;
    device_.RunWithContext([&] {
      for (int i = 0; i < kBuffers; ++i) made.push_back(std::make_unique<platform::gl::StagingBuffer>(kPictureBytes));
    });
    std::lock_guard map(map_mu_);
    std::lock_guard queue(queue_mu_);
    for (auto& buffer : made) {
      free_.push_back(buffer.get());
      buffers_.push_back(std::move(buffer));
    }
  }
  auto self = shared_from_this();
  supervisor_ = platform::Thread("thumbs", [self] { self->Supervise(); });
  started_ = true;
}

// Never blocks on the GPU lock: while Start or Dispose holds it, the picture is dropped rather
// than stalling the render thread. A tap while not running counts nothing. A tap that finds no
// free buffer, or whose copy fails, counts as dropped, and its buffer goes back to free_.
void ThumbFeed::Tap(int32_t, const std::string& tag, const platform::gl::GlTexture& picture) {
  if (!running_.load() || disposed_.load()) return;
  platform::gl::StagingBuffer* buffer = nullptr;
  {
    std::lock_guard lock(queue_mu_);
    if (free_.empty()) {
      ++taps_dropped_;
      return;
    }
    buffer = free_.back();
    free_.pop_back();
  }
  std::unique_lock gpu(gpu_mu_, std::try_to_lock);
  bool copied = false;
  if (gpu.owns_lock() && !disposed_.load()) {
    try {
      buffer->CopyFrom(picture, GL_BGRA, kWidth, kHeight);
      copied = true;
    } catch (...) {
      // A picture smaller than a thumbnail: dropped below.
    }
  }
  {
    std::lock_guard lock(queue_mu_);
    if (copied) {
      queued_.push_back({buffer, tag});
    } else {
      free_.push_back(buffer);
    }
  }
  if (copied) {
    queue_cv_.notify_one();
    ++taps_done_;
  } else if (!disposed_.load()) {
    ++taps_dropped_;
  }
}

// Setting disposed_ under the exclusive raise_mu_ waits out any picture handler that Reader is
// running under the shared lock, so no handler starts after this block. The empty queue_mu_
// section makes a writer that sits between its check and its wait see the notify. Buffers are
// freed last, under all three locks in Start's order, and gpu_freed_ makes later read-backs fail.
void ThumbFeed::Dispose() {
  std::lock_guard life(life_mu_);
  {
    std::unique_lock gate(raise_mu_);
    if (disposed_.exchange(true)) return;
  }
  running_.store(false);
  cancel_.Cancel();
  {
    std::lock_guard lock(proc_mu_);
    if (process_) process_->CloseStdin();
  }
  {
    std::lock_guard lock(queue_mu_);
  }
  queue_cv_.notify_all();
  supervisor_.Join(std::chrono::milliseconds(timings_.DisposeJoinMs));
  std::lock_guard gpu(gpu_mu_);
  std::lock_guard map(map_mu_);
  std::lock_guard queue(queue_mu_);
  gpu_freed_ = true;
  free_.clear();
  queued_.clear();
  buffers_.clear();
}

void ThumbFeed::Supervise() {
  while (!disposed_.load()) {
    // The run is the encoder's own life, from its spawn to its exit: the GPU context made before
    // and the joins after can take seconds on a loaded machine and say nothing about ffmpeg.
    const int64_t lived = RunOnce();
    if (disposed_.load()) return;
    const double run_ms = MonoClock::ToMs(lived);
    const int64_t restarts = ++restarts_;
    const auto error = last_error_.Load();
    Log("ffmpeg ended after " + platform::FormatFixed(run_ms / 1000, 1) + "s (" + (error ? *error : std::string()) +
        "); restart #" + std::to_string(restarts));
    // A run that ended at once waits the longest; a long run the shortest; runs in between until
    // the span after their start has passed.
    const int64_t left = timings_.RestartSpanMs - static_cast<int64_t>(run_ms);
    // Clamps what is left of the span into [min, max]. With min 50, max 200 and span 1500: a run
    // that fails at once leaves 1500 and waits 200, a 1400 ms run waits 100, and a 1700 ms run
    // leaves -200 and waits 50.
    const int64_t pause = std::min<int64_t>(timings_.RestartMaxMs, std::max<int64_t>(timings_.RestartMinMs, left));
    if (auto observer = restart_observer_.Load(); observer && *observer) (*observer)(pause);
    // The wait is on the cancel fd, so Dispose cuts the pause short.
    platform::WaitFd(cancel_.Fd(), POLLIN, {}, platform::MonoNowNs() + pause * platform::kNsPerMs);
  }
}

// Returns the child's lifetime in MonoClock units, or 0 when making the context or spawning
// throws, so such a failure counts as a run that ended at once.
int64_t ThumbFeed::RunOnce() {
  std::shared_ptr<platform::gl::GpuContext> context;
  std::shared_ptr<platform::ChildProcess> child;
  int64_t spawned = 0;
  try {
    context = device_.CreateContext("thumbs-write");
    platform::SpawnOptions options;
    options.feed_stdin = true;
    spawned = MonoClock::Now();
    child = platform::ChildProcess::Spawn(ffmpeg_, Args(), options);
  } catch (const std::exception& e) {
    last_error_.Emplace(e.what());
    return 0;
  }
  {
    std::lock_guard lock(proc_mu_);
    process_ = child;
  }
  // A Dispose that ran before process_ was set could not close this child's stdin, so it is closed
  // here.
  if (disposed_.load()) child->CloseStdin();
  last_error_.Reset();
  {
    // Tags left from the previous run will never get their JPEGs. Pictures still queued for that
    // run go back to free_ rather than to the new child.
    std::lock_guard lock(tags_mu_);
    pending_.clear();
  }
  {
    std::lock_guard lock(queue_mu_);
    for (auto& q : queued_) free_.push_back(q.buffer);
    queued_.clear();
  }
  auto self = shared_from_this();
  platform::Thread pump = platform::Lines::Pump(
      child->TakeStderr(),
      [self](const std::string& line) {
        self->Log(line);
        const auto trimmed = platform::TrimAscii(line);
        // Each non-blank stderr line, masked, replaces the last error, so the last such line
        // before the exit is what LastError shows.
        if (!trimmed.empty()) self->last_error_.Emplace(ffmpeg::LogMask::Mask(trimmed));
      },
      "thumbs-stderr");
  // The writer makes the new context current on its own thread before any read-back; if that
  // fails, it records an error only when none is set yet.
  platform::Thread writer("thumbs-write", [self, child, context] {
    try {
      context->MakeCurrent();
    } catch (const std::exception& e) {
      if (!self->last_error_.Load()) self->last_error_.Emplace(std::string("thumbs write: ") + e.what());
      return;
    }
    self->Writer(child);
  });
  auto out = std::make_shared<platform::UniqueFd>(child->TakeStdout());
  platform::Thread reader("thumbs-read", [self, out] { self->Reader(std::move(*out)); });
  // Taps are accepted only from this point on, and never once disposed.
  running_.store(!disposed_.load());

  // Polls the pidfd in WatchStepMs steps; cancel_ wakes the wait on Dispose.
  while (!disposed_.load()) {
    platform::WaitFd(child->PidFd(), POLLIN, {&cancel_},
                     platform::MonoNowNs() + timings_.WatchStepMs * platform::kNsPerMs);
    if (child->WaitExit(0)) break;
  }
  // Measured right after the exit, before the kill and the joins, which may take seconds.
  const int64_t lived = MonoClock::Now() - spawned;
  running_.store(false);
  // Gives the child ExitWaitMs to go on its own, then kills its whole tree.
  if (!child->WaitExit(timings_.ExitWaitMs)) child->KillTree();
  child->CloseStdin();
  {
    // The empty lock plus notify_all wakes a waiting writer, which then sees the exit and returns.
    std::lock_guard lock(queue_mu_);
  }
  queue_cv_.notify_all();
  const auto join = std::chrono::milliseconds(timings_.JoinMs);
  writer.Join(join);
  reader.Join(join);
  pump.Join(join);
  // The exit code becomes the error only when stderr gave none; the exit3 encoder yields "ffmpeg
  // exit 3".
  if (!last_error_.Load() && !disposed_.load()) {
    if (const auto code = child->ExitCode()) last_error_.Emplace("ffmpeg exit " + std::to_string(*code));
  }
  std::lock_guard lock(proc_mu_);
  // Cleared only if process_ still points at this run's child.
  if (process_ == child) process_.reset();
  return lived;
}

// Retries every millisecond until ReadbackMs has passed or Dispose runs. Ok succeeds and Empty
// fails at once. Holding map_mu_ keeps Dispose from freeing the buffer in the middle of a read.
bool ThumbFeed::ReadBack(platform::gl::StagingBuffer& buffer, uint8_t* dst) {
  const int64_t deadline = platform::MonoNowNs() + timings_.ReadbackMs * platform::kNsPerMs;
  for (;;) {
    {
      std::lock_guard map(map_mu_);
      if (gpu_freed_) return false;
      const auto result = buffer.TryRead(dst, kWidth * 4, kHeight, 1'000'000);
      if (result == platform::gl::StagingBuffer::ReadResult::Ok) return true;
      if (result == platform::gl::StagingBuffer::ReadResult::Empty) return false;
    }
    if (disposed_.load() || platform::MonoNowNs() > deadline) return false;
    platform::SleepForNs(platform::kNsPerMs);
  }
}

void ThumbFeed::Writer(std::shared_ptr<platform::ChildProcess> child) {
  std::vector<uint8_t> picture(kPictureBytes);
  const auto wait = std::chrono::milliseconds(timings_.WriterWaitMs);
  for (;;) {
    Queued next{};
    {
      std::unique_lock lock(queue_mu_);
      // The waits are timed, so the writer notices a dead child or Dispose even when no notify
      // comes.
      while (queued_.empty()) {
        if (disposed_.load() || HasExited(*child)) return;
        queue_cv_.wait_for(lock, wait);
      }
      if (disposed_.load()) return;
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    bool read = true;
    if (auto hook = read_hook_.Load(); hook && *hook) read = (*hook)(next.tag);
    read = read && ReadBack(*next.buffer, picture.data());
    {
      std::lock_guard lock(queue_mu_);
      // The picture already sits in local memory, so the buffer is free again before the write;
      // after Dispose the pool is gone and the buffer is not returned.
      if (!disposed_.load()) free_.push_back(next.buffer);
    }
    if (!read) continue;  // a skipped picture consumes no tag
    {
      std::lock_guard lock(tags_mu_);
      // The tag is queued before the write, so the reader finds it even if the JPEG appears at
      // once. One tag per written picture keeps tags and JPEGs in step.
      pending_.push_back(std::move(next.tag));
    }
    const int error = child->WriteStdin(picture.data(), picture.size());
    if (error == 0) {
      ++written_;
      continue;
    }
    // A cancelled write, Dispose, or a child that ends within ExitWaitMs ends the writer quietly,
    // leaving the error to stderr or the exit code; any other failure is recorded unless an error
    // is already set.
    if (error == ECANCELED || disposed_.load() || EndedWithin(*child, timings_.ExitWaitMs)) return;
    if (!last_error_.Load()) last_error_.Emplace(std::string("thumbs write: ") + std::strerror(error));
    return;
  }
}

void ThumbFeed::Reader(platform::UniqueFd out) {
  try {
    JpegSplitter splitter;
    std::vector<uint8_t> chunk(kChildReadChunk);
    // Each whole JPEG takes the oldest pending tag; with none pending, the JPEG is dropped. The
    // shared raise_mu_ together with the disposed_ check keeps the handler from being called after
    // Dispose.
    const auto on_picture = [this](std::vector<uint8_t> jpeg) {
      std::string tag;
      {
        std::lock_guard lock(tags_mu_);
        if (pending_.empty()) return;
        tag = std::move(pending_.front());
        pending_.pop_front();
      }
      ++pictures_;
      std::shared_lock gate(raise_mu_);
      if (disposed_.load()) return;
      if (auto handler = picture_.Load(); handler && *handler) (*handler)(tag, std::move(jpeg));
    };
    for (;;) {
      const ssize_t n = ::read(out.Get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      // End of file: ffmpeg has closed its stdout.
      if (n == 0) return;
      splitter.Push(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(n)), on_picture);
    }
  } catch (const std::exception& e) {
    if (!disposed_.load()) Log(std::string("reader: ") + e.what());
  }
}

}  // namespace brenic::engine::output
