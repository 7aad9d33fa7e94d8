/*
 * Runs one preview-feed stream end to end: Tap turns a render-thread picture into NV12 in a pooled
 * staging slot and queues it, the writer thread reads the oldest slot back and writes it to
 * ffmpeg's stdin, and the reader splits ffmpeg's FLV output into access units that OnAu stamps and
 * raises. Slots cycle between free_ and ready_ under queue_mu_, and dues_ carries one due time per
 * written picture from writer to reader in FIFO order. Supervise prepares the GPU objects once,
 * picks encoder candidates and loops RunOnce with backoff. RunOnce spawns the child, starts the
 * per-run threads and watches for exit, stalls or Dispose.
 */
#include "output/feed/feed_stream.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/mono_clock.h"
#include "output/encoder/ffmpeg_encoders.h"
#include "output/encoder/log_mask.h"
#include "output/feed/annexb_splitter.h"
#include "output/feed/child_state.h"
#include "output/feed/feed_args.h"
#include "output/feed/feed_wire.h"
#include "output/feed/flv_splitter.h"
#include "platform/base/ascii.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"
#include "platform/process/child_process.h"
#include "platform/process/lines.h"
#include "render/gpu_device.h"
#include "render/gpu_scaler.h"
#include "render/nv12_converter.h"

namespace brenic::engine::output {

namespace json = boost::json;

namespace {

// Kept lower case because they are matched against the lowered stderr line.
constexpr std::array<std::string_view, 6> kErrorWords{"error", "fail", "cannot", "unable", "not supported",
                                                      "invalid"};
// One TryRead wait of 1 ms; ReadPlane repeats it until the readback deadline.
constexpr uint64_t kReadWaitNs = 1'000'000;

// Absent text becomes JSON null, not an empty string.
json::value OrNull(const std::shared_ptr<const std::string>& text) {
  if (!text) return nullptr;
  return json::string(*text);
}

// Prefixes the NAL with a 4-byte Annex B start code, so SPS and PPS joined this way form the
// stored config.
void AppendNal(std::vector<uint8_t>& out, const std::vector<uint8_t>& nal) {
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

// ratio_ is the share of taps kept: Fps 30 on a 60 fps engine gives 0.5. It is capped at 1, and an
// engine rate below 1 counts as 1.
FeedStream::FeedStream(std::shared_ptr<FeedHost> host, int32_t index, FeedParams params, int32_t source_width,
                       int32_t source_height, double engine_fps)
    : host_(std::move(host)),
      index_(index),
      params_(params),
      source_width_(source_width),
      source_height_(source_height),
      ratio_(std::min(1.0, params.Fps / std::max(1.0, engine_fps))),
      created_ns_(MonoClock::Now()),
      tag_(std::string("feed-") + NameOf(index)) {}

FeedStream::~FeedStream() { Dispose(); }

// An exit code being present means the child has exited, so 0 is returned.
int32_t FeedStream::Pid() const {
  std::lock_guard lock(proc_mu_);
  if (!process_ || process_->ExitCode()) return 0;
  return process_->Pid();
}

void FeedStream::Begin() {
  // The exchange lets only the first call start the supervisor, and a disposed stream never starts
  // one; the thread holds self, so the stream outlives it.
  if (begun_.exchange(true) || disposed_.load()) return;
  auto self = shared_from_this();
  supervisor_ = platform::Thread(tag_, [self] { self->Supervise(); });
}

void FeedStream::Tap(const platform::gl::GlTexture& picture, int64_t due) {
  if (!running_.load() || disposed_.load()) return;
  // accumulator_ starts at 1.0: with ratio 0.5 it goes 1.5 (kept, 0.5), 1.0 (kept, 0.0), 0.5
  // (skipped), 1.0 (kept). The 0.999 threshold lets rounding in sums like three times 1/3 still
  // fire.
  accumulator_ += ratio_;
  if (accumulator_ < 0.999) return;
  accumulator_ -= 1;
  Slot* slot = nullptr;
  {
    std::lock_guard lock(queue_mu_);
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else if (!ready_.empty()) {
      // The writer fell behind: the oldest waiting picture is overwritten.
      slot = ready_.front();
      ready_.erase(ready_.begin());
      ++taps_dropped_;
    } else {
      // No slot is free or waiting, so the picture is dropped without touching the GPU.
      ++taps_dropped_;
      return;
    }
  }
  const int64_t start = MonoClock::Now();
  auto give_back = [&](bool dropped) {
    {
      std::lock_guard lock(queue_mu_);
      free_.push_back(slot);
    }
    if (dropped) ++taps_dropped_;
  };
  // Only tried, so the render thread never waits for PrepareGpu or Dispose; when the lock is busy
  // the picture counts as dropped.
  std::unique_lock gpu(gpu_mu_, std::try_to_lock);
  if (!gpu.owns_lock()) {
    give_back(true);
    return;
  }
  // The converter is missing before PrepareGpu or after Dispose; the slot goes back without
  // counting a drop.
  if (disposed_.load() || !converter_) {
    give_back(false);
    return;
  }
  try {
    if (scaler_) {
      scaler_->Scale(picture);
      converter_->Convert(scaler_->Output());
    } else {
      converter_->Convert(picture);
    }
    slot->Y->CopyFrom(converter_->Luma(), GL_RED, params_.W, params_.H);
    // NV12 chroma is one interleaved two-channel plane at half width and half height.
    slot->UV->CopyFrom(converter_->Chroma(), GL_RG, params_.W / 2, params_.H / 2);
  } catch (...) {
    // A picture smaller than the stream's source: nothing to encode from it.
    give_back(true);
    return;
  }
  {
    std::lock_guard lock(queue_mu_);
    slot->Due = due;
    ready_.push_back(slot);
    // Tells RunOnce's watch that the engine fed a picture in this step.
    queued_since_watch_ = true;
  }
  queue_cv_.notify_one();
  gpu.unlock();
  // tap_ns_ and taps_done_ give Status its average tapMs; dropped taps are not timed.
  tap_ns_ += MonoClock::Now() - start;
  ++taps_done_;
}

int64_t FeedStream::PicturesPending() const {
  std::lock_guard lock(queue_mu_);
  // The picture the writer holds counts as pending until done() clears writing_.
  return static_cast<int64_t>(ready_.size()) + (writing_ ? 1 : 0);
}

void FeedStream::Dispose() {
  {
    // Waits for a packet being raised; every later one sees disposed_.
    std::unique_lock gate(raise_mu_);
    // Taken exclusively, this waits for any raise holding raise_mu_ shared, and a second Dispose
    // returns here.
    if (disposed_.exchange(true)) return;
  }
  running_.store(false);
  // Cancelling wakes the watch in RunOnce and the supervisor's backoff wait; closing stdin
  // unblocks a writer stuck in a write.
  cancel_.Cancel();
  {
    std::lock_guard lock(proc_mu_);
    if (process_) process_->CloseStdin();
  }
  {
    // Locking and releasing queue_mu_ before notifying means a writer between its disposed_ check
    // and its wait cannot miss the wake.
    std::lock_guard lock(queue_mu_);
  }
  queue_cv_.notify_all();
  // Bounded: the supervisor may still be running after this, which is why host_ and the stream are
  // co-owned.
  supervisor_.Join(std::chrono::milliseconds(host_->Timings.DisposeJoinMs));
  // gpu_mu_ waits out a Tap in progress and map_mu_ a ReadPlane in progress; gpu_freed_ makes
  // every later ReadPlane return false.
  std::lock_guard gpu(gpu_mu_);
  std::lock_guard map(map_mu_);
  gpu_freed_ = true;
  if (scaler_) scaler_->Dispose();
  if (converter_) converter_->Dispose();
  scaler_.reset();
  converter_.reset();
  {
    std::lock_guard queue(queue_mu_);
    free_.clear();
    ready_.clear();
  }
  slots_.clear();
}

void FeedStream::Log(const std::string& text) const { host_->Log.Write(tag_, text); }

void FeedStream::SetError(std::string text) { last_error_.Emplace(std::move(text)); }

void FeedStream::SetErrorIfNone(std::string text) {
  if (!last_error_.Load()) SetError(std::move(text));
}

// Returns after ms or as soon as Dispose cancels.
void FeedStream::WaitDisposed(int64_t ms) {
  platform::WaitFd(cancel_.Fd(), POLLIN, {}, platform::MonoNowNs() + ms * platform::kNsPerMs);
}

void FeedStream::PrepareGpu() {
  std::lock_guard gpu(gpu_mu_);
  if (disposed_.load()) return;
  render::GpuDevice& device = host_->Device;
  // The converter is made once; the scaler only when the source size differs from the encoded
  // size.
  if (!converter_) converter_ = std::make_unique<render::Nv12Converter>(device, params_.W, params_.H);
  if ((source_width_ != params_.W || source_height_ != params_.H) && !scaler_) {
    scaler_ = std::make_unique<render::GpuScaler>(device, params_.W, params_.H);
  }
  const auto luma = static_cast<std::size_t>(params_.W) * static_cast<std::size_t>(params_.H);
  std::vector<std::unique_ptr<Slot>> made;
  device.RunWithContext([&] {
    // Tops the pool up to kSlots, so a second call adds none; for 1280x720 each slot holds a
    // 921600-byte Y and a 460800-byte UV buffer.
    for (std::size_t have = slots_.size(); have + made.size() < kSlots;) {
      auto slot = std::make_unique<Slot>();
      slot->Y = std::make_unique<platform::gl::StagingBuffer>(luma);
      slot->UV = std::make_unique<platform::gl::StagingBuffer>(luma / 2);
      made.push_back(std::move(slot));
    }
  });
  // Locks in the documented order: map_mu_, then queue_mu_.
  std::lock_guard map(map_mu_);
  std::lock_guard queue(queue_mu_);
  free_.reserve(kSlots);
  ready_.reserve(kSlots);
  for (auto& slot : made) {
    free_.push_back(slot.get());
    slots_.push_back(std::move(slot));
  }
}

void FeedStream::Supervise() {
  try {
    PrepareGpu();
  } catch (const std::exception& e) {
    SetError(std::string("gpu setup failed: ") + e.what());
    Log(*last_error_.Load());
    host_->RaiseConfigChanged();
    return;
  }
  std::vector<std::string> candidates;
  try {
    // Missing settings mean default settings.
    const VideoEncoderSettings video = host_->Settings ? host_->Settings() : VideoEncoderSettings{};
    // Settings that name their encoder never consult the probe.
    const bool probe = host_->Probe && ffmpeg::FfmpegEncoders::UsesProbe(video);
    candidates = ffmpeg::FfmpegEncoders::Candidates(probe ? host_->Probe() : std::vector<ffmpeg::ProbeResult>{}, video);
  } catch (const std::exception& e) {
    SetError(std::string("probe failed: ") + e.what());
  }
  if (candidates.empty()) {
    // Keeps the probe's message when the probe threw.
    SetErrorIfNone("no usable H.264 encoder");
    Log(*last_error_.Load());
    host_->RaiseConfigChanged();
    return;
  }
  const FeedTimings& t = host_->Timings;
  std::size_t index = 0;
  int failures = 0;
  while (!disposed_.load()) {
    // The index stops at the last candidate, so once every earlier one failed the last is retried
    // forever.
    const std::string encoder = candidates[std::min(index, candidates.size() - 1)];
    encoder_.Emplace(encoder);
    hardware_.store(ffmpeg::FfmpegEncoders::IsHardware(encoder));
    const int64_t units_before = access_units_.load();
    // The run is the encoder's own life, from its spawn to its exit: the GPU context made before
    // and the joins after can take seconds on a loaded machine and say nothing about ffmpeg.
    const int64_t lived = RunOnce(encoder);
    if (disposed_.load()) return;
    const double run_ms = MonoClock::ToMs(lived);
    const int32_t restarts = ++restarts_;
    const auto error = last_error_.Load();
    Log("ffmpeg " + encoder + " ended after " + platform::FormatFixed(run_ms / 1000, 1) + "s (" +
        (error ? *error : std::string()) + "); restart #" + std::to_string(restarts));
    // A run that made no access unit and ended within QuickRunMs is a failure; moving to the next
    // candidate resets the count.
    if (access_units_.load() == units_before && run_ms < t.QuickRunMs) {
      ++failures;
      if (index + 1 < candidates.size()) {
        fallback_.Emplace(encoder + " failed at start: " + (error ? *error : std::string()));
        ++index;
        failures = 0;
      }
    } else {
      failures = 0;
    }
    {
      std::shared_lock gate(raise_mu_);
      // A null packet tells the consumer to reset this stream; the shared gate keeps it from
      // arriving after Dispose.
      if (!disposed_.load()) host_->RaiseFrame(index_, nullptr, false);
    }
    host_->RaiseConfigChanged();
    // With the defaults, failures 0..3 wait 500, 1000, 2000 and 4000 ms; four or more would be
    // 8000 but are capped at 5000.
    const int64_t wait = std::min<int64_t>(int64_t{t.BackoffBaseMs} << std::min(failures, 4), t.BackoffMaxMs);
    if (auto observer = host_->Backoff.Load(); observer && *observer) (*observer)(index_, wait);
    WaitDisposed(wait);
  }
}

int64_t FeedStream::RunOnce(const std::string& encoder) {
  const FeedTimings& t = host_->Timings;
  const std::vector<std::string> args = FeedArgs::Build(encoder, params_);
  std::string line = "start:";
  for (const auto& arg : args) line += " " + arg;
  Log(line);
  std::shared_ptr<platform::gl::GpuContext> context;
  std::shared_ptr<platform::ChildProcess> child;
  int64_t spawned = 0;
  try {
    context = host_->Device.CreateContext(std::string("feed-write-") + Name());
    platform::SpawnOptions options;
    options.feed_stdin = true;
    spawned = MonoClock::Now();
    child = platform::ChildProcess::Spawn(host_->Ffmpeg, args, options);
  } catch (const std::exception& e) {
    // Returning 0 with no access unit counts as a quick failure in Supervise.
    SetError(e.what());
    return 0;
  }
  {
    std::lock_guard lock(proc_mu_);
    process_ = child;
  }
  // Dispose may have run before process_ was set and so not closed this child's stdin.
  if (disposed_.load()) child->CloseStdin();  // Dispose may have missed it
  // Errors from here on belong to this run only.
  last_error_.Reset();
  {
    std::lock_guard lock(due_mu_);
    // The reader pairs each access unit with the front due; dues left from the last run would
    // misstamp the new one.
    dues_.clear();
  }
  {
    std::lock_guard lock(au_mu_);
    // An old encoder's SPS/PPS must not be prepended to the new one's key frames.
    config_.reset();
  }
  {
    std::lock_guard lock(queue_mu_);
    // Pictures queued during the last run go back to the pool rather than into the new encoder.
    free_.insert(free_.end(), ready_.begin(), ready_.end());
    ready_.clear();
    queued_since_watch_ = false;
  }
  auto self = shared_from_this();
  platform::Thread pump = platform::Lines::Pump(
      child->TakeStderr(), [self](const std::string& text) { self->OnStderrLine(text); }, "feed-stderr");
  platform::Thread writer(std::string("feed-write-") + Name(), [self, child, context] {
    try {
      // The writer reads staging buffers back on this context, so it must be current on the
      // writer's thread first.
      context->MakeCurrent();
    } catch (const std::exception& e) {
      self->SetErrorIfNone(std::string("feed write: ") + e.what());
      return;
    }
    self->Writer(child);
  });
  auto out = std::make_shared<platform::UniqueFd>(child->TakeStdout());
  platform::Thread reader(std::string("feed-read-") + Name(), [self, out] { self->Reader(std::move(*out)); });
  // Tap queues nothing until this point, when the writer exists.
  running_.store(!disposed_.load());

  // Watch. A step in which nothing was written and no picture waited is not counted: the engine
  // did not feed (a preview that is not rendered under load), so silence is no fault then.
  int stall = 0;
  int64_t last_units = access_units_.load();
  int64_t last_written = frames_written_.load();
  for (;;) {
    // Wakes on child exit (the pid fd turns readable), on Dispose's cancel, or after one
    // WatchStepMs.
    platform::WaitFd(child->PidFd(), POLLIN, {&cancel_}, platform::MonoNowNs() + t.WatchStepMs * platform::kNsPerMs);
    if (child->WaitExit(0) || disposed_.load()) break;
    const int64_t units = access_units_.load();
    const int64_t written = frames_written_.load();
    bool queued;
    {
      std::lock_guard lock(queue_mu_);
      queued = std::exchange(queued_since_watch_, false);
    }
    const bool fed = written != last_written || queued;
    // The first five frames are a grace period for encoder start; with defaults, ten fed steps of
    // 500 ms without a new unit make the 5 s stall.
    if (units != last_units || written <= 5) {
      stall = 0;
    } else if (fed && ++stall >= t.StallSteps) {
      SetError(kStallError);
      child->KillTree();
      break;
    }
    last_units = units;
    last_written = written;
  }
  // Measured before the exit wait and joins, which can take long and say nothing about ffmpeg.
  const int64_t lived = MonoClock::Now() - spawned;

  running_.store(false);
  // The child gets ExitWaitMs to end on its own before its process tree is killed.
  if (!child->WaitExit(t.ExitWaitMs)) child->KillTree();
  child->CloseStdin();
  {
    std::lock_guard lock(queue_mu_);
  }
  queue_cv_.notify_all();
  const auto join = std::chrono::milliseconds(t.JoinMs);
  writer.Join(join);
  reader.Join(join);
  pump.Join(join);
  // An exit code only stands as the error when nothing more telling was recorded and the stream is
  // not being disposed.
  if (!last_error_.Load() && !disposed_.load()) {
    if (const auto code = child->ExitCode()) SetError("ffmpeg exit " + std::to_string(*code));
  }
  std::lock_guard lock(proc_mu_);
  // Cleared only if process_ still points at this run's child.
  if (process_ == child) process_.reset();
  return lived;
}

void FeedStream::OnStderrLine(const std::string& line) {
  Log(line);
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(), platform::AsciiLower);
  for (const auto word : kErrorWords) {
    if (lower.find(word) != std::string::npos) {
      // A later matching line overwrites the earlier error; the text is masked before it is
      // stored.
      SetError(ffmpeg::LogMask::Mask(platform::TrimAscii(line)));
      return;
    }
  }
}

bool FeedStream::ReadPlane(Slot& slot, bool luma, uint8_t* dst) {
  const auto row = static_cast<std::size_t>(params_.W);
  const auto rows = static_cast<std::size_t>(luma ? params_.H : params_.H / 2);
  const int64_t deadline = platform::MonoNowNs() + host_->Timings.ReadbackMs * platform::kNsPerMs;
  // The lock is released between tries so Dispose can take map_mu_; Empty gives up at once, a busy
  // buffer is retried until ReadbackMs passes.
  for (;;) {
    {
      std::lock_guard map(map_mu_);
      if (gpu_freed_) return false;
      const auto result = (luma ? slot.Y : slot.UV)->TryRead(dst, row, rows, kReadWaitNs);
      if (result == platform::gl::StagingBuffer::ReadResult::Ok) return true;
      if (result == platform::gl::StagingBuffer::ReadResult::Empty) return false;
    }
    if (disposed_.load() || platform::MonoNowNs() > deadline) return false;
    sched_yield();
  }
}

void FeedStream::Writer(std::shared_ptr<platform::ChildProcess> child) {
  const auto luma = static_cast<std::size_t>(params_.W) * static_cast<std::size_t>(params_.H);
  // One NV12 frame, W*H*3/2 bytes: 1382400 for 1280x720.
  std::vector<uint8_t> buffer(luma * 3 / 2);
  const auto wait = std::chrono::milliseconds(host_->Timings.WriterWaitMs);
  for (;;) {
    Slot* slot = nullptr;
    int64_t due = 0;
    {
      std::unique_lock lock(queue_mu_);
      while (ready_.empty()) {
        if (disposed_.load() || HasExited(*child)) return;
        // Timed so a child that ends while no picture arrives is noticed within WriterWaitMs.
        queue_cv_.wait_for(lock, wait);
      }
      if (disposed_.load()) return;
      slot = ready_.front();
      ready_.erase(ready_.begin());
      due = slot->Due;
      writing_ = true;
    }
    // Counted before the picture stops being pending, so a caller that saw none pending sees it.
    auto done = [&](bool written) {
      if (written) ++frames_written_;
      std::lock_guard lock(queue_mu_);
      writing_ = false;
    };
    // Chroma is read only after luma succeeded, straight after the luma bytes.
    const bool read = ReadPlane(*slot, true, buffer.data()) && ReadPlane(*slot, false, buffer.data() + luma);
    {
      std::lock_guard lock(queue_mu_);
      // A failed read still frees the slot; after Dispose the pool is cleared, so nothing goes
      // back.
      if (!disposed_.load()) free_.push_back(slot);
    }
    if (!read) {
      done(false);
      continue;
    }
    {
      std::lock_guard lock(due_mu_);
      // Pushed before the write so the due is already queued when the reader gets the resulting
      // access unit.
      dues_.push_back(FeedWire::TimestampUs(due));
    }
    const int error = child->WriteStdin(buffer.data(), buffer.size());
    done(error == 0);
    if (error == 0) continue;
    // The run's end closed the input, or the encoder ended: the watch reports that end.
    if (error == ECANCELED || disposed_.load() || EndedWithin(*child, host_->Timings.ExitWaitMs)) return;
    SetErrorIfNone(std::string("feed write: ") + std::strerror(error));
    return;
  }
}

void FeedStream::Reader(platform::UniqueFd out) {
  try {
    FlvSplitter splitter;
    std::vector<uint8_t> chunk(kChildReadChunk);
    const auto on_unit = [this](std::vector<uint8_t> unit, bool key) { OnAu(std::move(unit), key); };
    for (;;) {
      const ssize_t n = ::read(out.Get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      // End of file: the child closed stdout.
      if (n == 0) return;
      splitter.Push(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(n)), on_unit);
    }
  } catch (const std::exception& e) {
    if (!disposed_.load()) Log(std::string("reader: ") + e.what());
  }
}

void FeedStream::OnAu(std::vector<uint8_t> unit, bool key) {
  if (disposed_.load()) return;
  // A key frame carrying SPS (7) and PPS (8) refreshes the stored config; one without them gets
  // the stored config prepended, so every key frame decodes on its own.
  if (key) {
    bool changed = false;
    const auto sps = AnnexBSplitter::FindNal(unit, 7);
    const auto pps = AnnexBSplitter::FindNal(unit, 8);
    {
      std::lock_guard lock(au_mu_);
      if (sps && pps) {
        std::vector<uint8_t> config;
        AppendNal(config, *sps);
        AppendNal(config, *pps);
        config_ = std::move(config);
        const auto codec = AnnexBSplitter::CodecString(sps);
        const auto stored = codec_.Load();
        // The config change is raised only when the codec string differs, outside au_mu_.
        if (codec && (!stored || *stored != *codec)) {
          codec_.Emplace(*codec);
          changed = true;
        }
      } else if (config_) {
        unit.insert(unit.begin(), config_->begin(), config_->end());
      }
    }
    if (changed) host_->RaiseConfigChanged();
    ++keyframes_;
  }
  int64_t due_us = 0;
  {
    std::lock_guard lock(due_mu_);
    // With no due queued the packet is stamped 0.
    if (!dues_.empty()) {
      due_us = dues_.front();
      dues_.pop_front();
    }
  }
  last_ts_us_.store(due_us);
  ++access_units_;
  bytes_ += static_cast<int64_t>(unit.size());
  auto packet = std::make_shared<const std::vector<uint8_t>>(
      FeedWire::Pack(index_, key, due_us, params_.W, params_.H, unit));
  // Shared gate plus the disposed_ check keep any packet from being raised after Dispose returns.
  std::shared_lock gate(raise_mu_);
  if (disposed_.load()) return;
  host_->RaiseFrame(index_, std::move(packet), key);
}

json::object FeedStream::ConfigJson() const {
  json::object o;
  o["id"] = index_;
  o["name"] = Name();
  o["codec"] = OrNull(codec_.Load());
  o["w"] = params_.W;
  o["h"] = params_.H;
  o["fps"] = params_.Fps;
  o["kbps"] = params_.Kbps;
  o["encoder"] = OrNull(encoder_.Load());
  o["running"] = running_.load();
  return o;
}

json::object FeedStream::Status() const {
  json::object o = ConfigJson();
  const auto encoder = encoder_.Load();
  const bool hardware = hardware_.load();
  o["hardware"] = hardware;
  o["label"] = encoder ? *encoder + (hardware ? " (hardware)" : " (software)") : std::string("idle");
  o["source"] = std::to_string(source_width_) + "x" + std::to_string(source_height_);
  o["restarts"] = restarts_.load();
  o["fallbackReason"] = OrNull(fallback_.Load());
  const auto error = last_error_.Load();
  o["lastError"] = error ? json::value(json::string(ffmpeg::LogMask::Mask(*error))) : json::value(nullptr);
  o["pid"] = Pid();
  o["framesIn"] = frames_written_.load();
  o["accessUnits"] = access_units_.load();
  o["keyframes"] = keyframes_.load();
  const int64_t bytes = bytes_.load();
  o["bytes"] = bytes;
  const double ms = std::max(1.0, MonoClock::ToMs(MonoClock::Now() - created_ns_));
  // Bytes times 8 over milliseconds is kbit/s: 1250000 bytes over 10000 ms gives 1000; the time is
  // at least 1 ms.
  o["measuredKbps"] = platform::RoundHalfEvenToInt64(static_cast<double>(bytes) * 8 / ms);
  o["tapDropped"] = taps_dropped_.load();
  const int64_t taps = taps_done_.load();
  // Average conversion time per kept tap in ms, rounded to three places; 0 before the first.
  o["tapMs"] = taps > 0 ? platform::RoundHalfEven(MonoClock::ToMs(tap_ns_.load()) / static_cast<double>(taps), 3) : 0.0;
  o["lastPtsUs"] = last_ts_us_.load();
  return o;
}

}  // namespace brenic::engine::output
