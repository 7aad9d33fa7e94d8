#include "output/manager/output_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include <boost/json/array.hpp>

#include "output/destinations/output_error.h"
#include "output/destinations/recording_paths.h"
#include "output/encoder/ffmpeg_encoders.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/log_mask.h"
#include "platform/base/ascii.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"

namespace brenic::engine::output::ffmpeg {

namespace {

std::string LocateFfmpeg(const OutputOptions& options) {
  auto path = FfmpegLocator::Find(options.FfmpegPath);
  if (!path) throw OutputError::Io(FfmpegLocator::kNotFound);
  return *path;
}

bool Blank(const std::string& text) { return platform::TrimAscii(text).empty(); }

bool StartsWithIgnoreCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

boost::json::value OrNull(const std::shared_ptr<const std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

std::string FolderOf(const std::string& file_base) {
  return std::filesystem::path(file_base).parent_path().string();
}

}  // namespace

OutputManager::OutputManager(OutputManagerSetup setup)
    : options_(setup.Options),
      ffmpeg_(LocateFfmpeg(setup.Options)),
      log_(std::make_shared<RollingLog>(setup.LogPath.value_or(RollingLog::DefaultPath()))),
      gpu_sets_(setup.GpuSets),
      adapter_names_(setup.AdapterNames),
      env_nv12_(setup.EnvNv12),
      make_run_(setup.MakeRun ? std::move(setup.MakeRun) : EncoderRunFactory(MakeSessionRun)),
      free_space_(setup.FreeSpace ? std::move(setup.FreeSpace) : FreeSpaceReader(FolderFreeBytes)),
      probe_(std::move(setup.Probe)),
      own_probe_(!probe_),
      version_reader_(std::move(setup.FfmpegVersion)),
      now_ms_(setup.NowMs ? std::move(setup.NowMs)
                          : std::function<int64_t()>([] { return platform::MonoNowNs() / platform::kNsPerMs; })),
      backoff_wait_(std::move(setup.BackoffWait)),
      video_(setup.Video),
      audio_(setup.Audio),
      recorder_(setup.Recorder) {
  if (!probe_) {
    EncoderProbe::ProbeFn probe;
    if (setup.ProbeEncoders) {
      probe = [given = std::move(setup.ProbeEncoders)](bool force, const platform::CancelSource&) { return given(force); };
    } else {
      probe = [ffmpeg = ffmpeg_, adapters = adapter_names_](bool force, const platform::CancelSource& cancel) {
        ProbeOptions options;
        options.Cancel = &cancel;
        return FfmpegEncoders::Probe(ffmpeg, force, FfmpegEncoders::CachePath(), adapters, options);
      };
    }
    probe_ = std::make_shared<EncoderProbe>(std::move(probe));
  }
  if (!version_reader_) version_reader_ = [this] { return FfmpegEncoders::Version(ffmpeg_); };
  snapshot_.Emplace({});
}

OutputManager::~OutputManager() {
  Dispose();
  // The supervisor uses this object: it must have ended before the memory goes. Its run was
  // asked to stop, so this wait is bounded by the run's own end.
  std::lock_guard join(join_mu_);
  while (!supervisor_.Join(std::chrono::seconds(60))) {
    if (log_) log_->Write("enc", "waiting for the encoder supervisor to end");
  }
}

void OutputManager::ThrowIfDisposed() const {
  if (disposed_.load()) throw OutputError::InvalidOperation("output manager disposed");
}

void OutputManager::Configure(const VideoEncoderSettings& video, const AudioEncoderSettings& audio,
                              const RecorderSettings& recorder) {
  ThrowIfDisposed();
  // An encoder that nothing wants any more is one whose stopper has not ended it yet (the disk
  // guard's stop, between its recording and the encoder): ended here as that stop would, so a
  // recording that says "error" does not hold the settings.
  StopEncoderIfIdle();
  std::lock_guard lock(mu_);  // running_ cannot turn true meanwhile
  if (running_.load()) throw OutputError::InvalidOperation(kSettingsBusy);
  for (const auto& error : {video.Validate(), audio.Validate(), recorder.Validate()}) {
    if (error) throw OutputError::Argument(*error);
  }
  std::lock_guard settings(settings_mu_);
  video_ = video;
  audio_ = audio;
  recorder_ = recorder;
}

std::vector<ProbeResult> OutputManager::Probe(bool force) {
  ThrowIfDisposed();
  return probe_->Probe(force);
}

std::vector<ProbeResult> OutputManager::Probed() {
  if (auto results = probe_->Results()) return std::move(*results);
  probe_->Start();
  ProbeResult software;
  software.Name = FfmpegEncoders::kSoftware;
  software.Ok = true;
  return {software};
}

std::shared_ptr<Destination> OutputManager::Add(const OutputSpec& spec) {
  ThrowIfDisposed();
  std::lock_guard lock(mu_);
  if (Blank(spec.Id) || by_id_.count(spec.Id) != 0) throw OutputError::Argument("output id missing or already used");
  const bool record = spec.Kind == "record";
  if (record ? !spec.FileBase || spec.FileBase->empty() : !spec.Url || spec.Url->empty()) {
    throw OutputError::Argument(spec.Kind + " output needs " + (record ? "a file" : "a url"));
  }
  if (!record && spec.Kind != "rtmp" && spec.Kind != "srt") throw OutputError::Argument("kind must be record|rtmp|srt");
  if (spec.Kind == "rtmp" && !StartsWithIgnoreCase(*spec.Url, "rtmp://") && !StartsWithIgnoreCase(*spec.Url, "rtmps://")) {
    throw OutputError::Argument("rtmp url must start with rtmp:// or rtmps://");
  }
  if (spec.Kind == "srt" && !StartsWithIgnoreCase(*spec.Url, "srt://")) {
    throw OutputError::Argument("srt url must start with srt://");
  }
  if (record) {
    if (auto error = RecordingPaths::PathError("file", *spec.FileBase)) throw OutputError::Argument(*error);
  }
  auto d = std::make_shared<Destination>(spec, ffmpeg_, log_, options_);
  registry_.push_back(d);
  by_id_[spec.Id] = d;
  snapshot_.Emplace(registry_);
  return d;
}

bool OutputManager::Remove(const std::string& id) {
  std::shared_ptr<Destination> d;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    d = it->second;
    by_id_.erase(it);
    registry_.erase(std::find(registry_.begin(), registry_.end(), d));
    snapshot_.Emplace(registry_);
  }
  d->Stop();
  StopEncoderIfIdle();
  return true;
}

std::shared_ptr<Destination> OutputManager::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Destination>> OutputManager::All() const {
  std::lock_guard lock(mu_);
  return registry_;
}

bool OutputManager::DestinationsActive() const {
  for (const auto& d : All()) {
    if (d->Running()) return true;
  }
  return false;
}

void OutputManager::StopHalted() {
  for (const auto& d : All()) {
    const uint64_t start = d->StartCount();
    if (d->Running() && d->Halted()) StopForDisk(d, std::nullopt, start);
  }
}

void OutputManager::StartOutput(const std::string& id) {
  ThrowIfDisposed();
  const auto d = Get(id);
  if (!d) throw OutputError::KeyNotFound(id);
  const uint64_t start = d->StartCount();
  if (d->Running()) {
    if (!d->Halted()) return;
    // Halted and not yet stopped by the disk guard: stopped here, then started afresh (else the
    // start would be taken for one already running, and the guard would stop it).
    StopForDisk(d, std::nullopt, start);
  }
  if (d->Spec().Kind == "record") {
    // A folder that cannot take a file fails the start at once, before the encoder runs.
    const std::string folder = FolderOf(*d->Spec().FileBase);
    if (auto error = RecordingPaths::FolderError(folder)) throw OutputError::Io(*error);
    int64_t min_free;
    {
      std::lock_guard settings(settings_mu_);
      min_free = recorder_.MinFreeBytes;
    }
    if (auto full = DiskNearlyFull(free_space_(folder), min_free)) throw OutputError::Io(*full);
  }
  {
    std::lock_guard lock(mu_);
    ++starting_;
  }
  const auto started = [this] {
    std::lock_guard lock(mu_);
    --starting_;
  };
  try {
    EnsureEncoder();
    if (!running_.load()) {
      const auto error = last_error_.Load();
      throw OutputError::InvalidOperation(error ? *error : kNoEncoder);
    }
    // The queue opens with the encoder's current keyframe group, atomically with the chunks that
    // follow it: the output begins at the keyframe before its start, nothing lost or doubled.
    d->Start([this](ChunkQueue& queue) {
      std::lock_guard fanout(fanout_mu_);
      queue.Prime(gop_);
    });
  } catch (...) {
    started();
    StopEncoderIfIdle();
    throw;
  }
  started();
  std::lock_guard join(join_mu_);
  std::lock_guard lock(mu_);
  if (!disk_guard_.Running() && running_.load()) {
    disk_guard_stop_ = false;
    disk_guard_ = platform::Thread("disk-guard", [this] { DiskGuard(); });
  }
}

void OutputManager::EnsureEncoder() {
  // A cold start: the program as it is now becomes the encoder's first frame.
  if (!running_.load() && !disposed_.load()) CaptureProgram();
  {
    std::lock_guard join(join_mu_);
    std::lock_guard lock(mu_);
    if (running_.load() || disposed_.load()) {
      ReleaseCapture();
      return;
    }
    running_.store(true);
    last_error_.Reset();
    fallback_reason_.Reset();
    restarts_.store(0);
    counters_->FramesWritten.store(0);
    counters_->FramesDropped.store(0);
    counters_->FramesDuplicated.store(0);
    counters_->FramesSkipped.store(0);
    if (supervisor_.Running()) {
      ++generation_;  // the live supervisor starts over from the first candidate
    } else {
      supervisor_ = platform::Thread("ffmpeg-supervisor", [this] { Supervise(); });
    }
  }
  cv_.notify_all();
  // The first chunks of the new encoder should reach the output that starts right after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEnsureWaitMs);
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return session_present_ || !running_.load(); });
  }
  // ... and every frame from now on reaches it: its staging is installed.
  while (running_.load() && std::chrono::steady_clock::now() < deadline) {
    const auto run = session_.Load();
    if (run && *run && (*run)->Ready()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void OutputManager::CaptureProgram() {
  if (!gpu_sets_) return;
  VideoEncoderSettings video;
  {
    std::lock_guard settings(settings_mu_);
    video = video_;
  }
  std::shared_ptr<GpuSet> set;
  try {
    set = gpu_sets_->Take(video.Width, video.Height, EncoderSession::Nv12For(video, env_nv12_));
  } catch (const std::exception& e) {
    log_->Write("enc", std::string("capture at start skipped: ") + e.what());
    return;
  }
  std::unique_lock lock(capture_mu_);
  if (capture_set_) {
    gpu_sets_->Return(std::move(set), true);  // one from an earlier start waits unused: taken anew
  } else {
    capture_set_ = std::move(set);
  }
  capture_due_ = -1;
  capture_armed_.store(true);
  // One tick; bounded for an engine that does not render (a stalled tick still holds a picture
  // from before the press).
  capture_cv_.wait_for(lock, std::chrono::milliseconds(kCaptureWaitMs), [this] { return !capture_armed_.load(); });
  capture_armed_.store(false);
}

void OutputManager::ReleaseCapture() {
  std::shared_ptr<GpuSet> set;
  {
    std::lock_guard lock(capture_mu_);
    set = std::move(capture_set_);
    capture_due_ = -1;
    capture_armed_.store(false);
  }
  if (set && gpu_sets_) gpu_sets_->Return(std::move(set), true);
}

void OutputManager::OnHeldProgram(const platform::gl::GlTexture& program, int64_t due_ns) {
  if (!capture_armed_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(capture_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the next tick tries again
  if (capture_set_ && capture_due_ < 0) {
    try {
      capture_set_->Stage(0, program);
      capture_due_ = due_ns;
    } catch (const std::exception& e) {
      log_->Write("enc", std::string("capture at start failed: ") + e.what());
    }
  }
  capture_armed_.store(false);
  lock.unlock();
  capture_cv_.notify_all();
}

bool OutputManager::AwaitEncoded(int64_t due_ns) {
  const int64_t soft = due_ns + int64_t{kStopDrainMs} * platform::kNsPerMs;
  const int64_t hard = due_ns + int64_t{kStopDrainMaxMs} * platform::kNsPerMs;
  int64_t seen = -1;
  int64_t progress_at = platform::MonoNowNs();
  int64_t target = -1;  // the first frame written from the press on: what must come out
  std::shared_ptr<IEncoderRun> first_run;
  for (;;) {
    const auto slot = session_.Load();
    const std::shared_ptr<IEncoderRun> run = slot ? *slot : nullptr;
    if (!running_.load() || (first_run && run != first_run)) return false;
    // No run yet: the encoder is wanted and still starting (its first start takes the picture of
    // the press with it); wait for it within the same bounds.
    int64_t out = -1;
    if (run) {
      first_run = run;
      if (target < 0) target = run->WrittenSince(due_ns);
      out = run->FramesOut();
      if (run->OutputEnded() || (target >= 0 && out > target + kStopMarginFrames)) return true;
    }
    const int64_t now = platform::MonoNowNs();
    if (out != seen) {
      seen = out;
      progress_at = now;
    }
    // Past the soft bound only while the encoder still moves on; never past the hard one.
    if (now >= hard || (now >= soft && now - progress_at > 500 * platform::kNsPerMs)) {
      log_->Write("enc", "stop: the encoder had not put out the last frame in time");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool OutputManager::WaitBackoff(int32_t ms, uint64_t generation) {
  if (backoff_wait_) {
    backoff_wait_(ms);
    return true;
  }
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return !running_.load() || disposed_.load() || generation_ != generation; });
}

void OutputManager::Supervise() {
  // No version query here (warm-up reads it): on a loaded machine it took seconds off the first
  // session's start.
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  std::vector<std::string> candidates;
  auto choose = [&] {
    VideoEncoderSettings video;
    {
      std::lock_guard settings(settings_mu_);
      video = video_;
    }
    if (!FfmpegEncoders::UsesProbe(video)) {
      candidates = FfmpegEncoders::Candidates({}, video);
      return;
    }
    if (const auto results = probe_->Results()) {
      candidates = FfmpegEncoders::Candidates(*results, video);
      return;
    }
    // No start waits for the probe: the software encoder runs now, later starts use its results.
    try {
      probe_->Start();
    } catch (const std::exception& e) {
      log_->Write("enc", std::string("probe failed to start: ") + e.what());
    }
    candidates = {FfmpegEncoders::kSoftware};
    fallback_reason_.Emplace(kProbePending);
    log_->Write("enc", kProbePending);
  };
  choose();
  size_t index = 0;
  int32_t fails = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!running_.load()) return;
      if (candidates.empty()) {
        last_error_.Emplace(kNoEncoder);
        log_->Write("enc", kNoEncoder);
        running_.store(false);
        for (const auto& d : registry_) d->MarkError(std::nullopt);
        cv_.notify_all();
        return;
      }
    }
    const std::string name = candidates[std::min(index, candidates.size() - 1)];
    encoder_.Emplace(name);
    hardware_.store(FfmpegEncoders::IsHardware(name));
    EncoderSessionSetup setup;
    setup.FfmpegPath = ffmpeg_;
    setup.Encoder = name;
    {
      std::lock_guard settings(settings_mu_);
      setup.Video = video_;
      setup.Audio = audio_;
    }
    setup.Nv12 = EncoderSession::Nv12For(setup.Video, env_nv12_);
    setup.Log = log_;
    setup.Counters = counters_;
    setup.GpuSets = gpu_sets_;
    setup.Fanout = [this](const EncoderChunk& chunk) { Fanout(chunk); };
    {
      std::lock_guard capture(capture_mu_);
      setup.Primed = std::move(capture_set_);
      setup.PrimedDue = capture_due_;
      capture_due_ = -1;
    }

    const int64_t started = now_ms_();
    std::shared_ptr<IEncoderRun> run;
    std::optional<std::string> thrown;
    bool wanted = true;
    try {
      run = make_run_(setup);
      if (auto replay = replay_.Load(); replay && *replay) (*replay)->Reset();  // a new timeline
      // Published under the lock that StopEncoderIfIdle clears running_ under: either its stop
      // finds this run, or the run is never started.
      {
        std::lock_guard lock(mu_);
        wanted = running_.load();
        if (wanted) {
          session_.Emplace(run);
          session_present_ = true;
        }
      }
      if (wanted) {
        cv_.notify_all();
        run->Run();
      }
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    session_.Reset();
    {
      std::lock_guard fanout(fanout_mu_);  // the next encoder starts a new stream
      gop_.clear();
      gop_bytes_ = 0;
    }
    bool over_from_first = false;
    {
      std::lock_guard lock(mu_);
      session_present_ = false;
      if (!running_.load()) return;  // the only place the supervisor decides to end
      if (generation_ != generation) {
        generation = generation_;
        over_from_first = true;
      }
    }
    if (!wanted) {  // wanted again meanwhile: a fresh start with the settings of now
      choose();
      index = 0;
      fails = 0;
      continue;
    }
    // Every running output finishes its part and starts the next one on the new encoder.
    for (const auto& d : All()) {
      if (d->Running()) d->Recycle();
    }
    if (over_from_first) {
      choose();
      index = 0;
      fails = 0;
      continue;
    }
    const int32_t restarts = restarts_.fetch_add(1) + 1;
    const int64_t lasted = now_ms_() - started;
    const bool quick = lasted < 4000 && (!run || run->OutputBytes() == 0);
    std::string error = thrown ? *thrown : "encoder process ended";
    if (!thrown && run && run->Error()) error = *run->Error();
    error = LogMask::Mask(error);
    last_error_.Emplace(error);
    log_->Write("enc", "encoder " + name + " ended after " + platform::FormatFixed(static_cast<double>(lasted) / 1000.0, 1) +
                           "s (" + error + "); restart #" + std::to_string(restarts));
    if (quick && index + 1 < candidates.size()) {
      fallback_reason_.Emplace(name + " failed at start: " + error);
      log_->Write("enc", "FALLBACK -> " + candidates[index + 1]);
      ++index;
      fails = 0;
    } else if (quick) {
      ++fails;
    } else {
      fails = 0;
    }
    const auto delay = static_cast<int32_t>(std::min(500.0 * std::pow(2.0, std::min(fails, 4)), 5000.0));
    WaitBackoff(delay, generation);
  }
}

void OutputManager::StopEncoderIfIdle() {
  {
    std::lock_guard lock(mu_);
    if (!running_.load() || starting_ > 0) return;
    for (const auto& d : registry_) {
      if (d->Running()) return;
    }
    if (auto replay = replay_.Load(); replay && *replay) return;
    running_.store(false);
  }
  EndEncoderRun();
}

void OutputManager::EndEncoderRun() {
  cv_.notify_all();
  if (auto run = session_.Load(); run && *run) (*run)->Stop();
  {
    std::lock_guard join(join_mu_);
    // An EnsureEncoder that came in between wants the live supervisor again (it starts over from
    // the first candidate): it is not this stop's to wait for.
    if (running_.load()) return;
    supervisor_.Join(std::chrono::milliseconds(kSupervisorJoinMs));
  }
  StopDiskGuard();
}

void OutputManager::StopDiskGuard() {
  {
    std::lock_guard lock(mu_);
    disk_guard_stop_ = true;
  }
  cv_.notify_all();
  std::lock_guard join(join_mu_);
  disk_guard_.Join(std::chrono::milliseconds(kSupervisorJoinMs));
}

void OutputManager::DiskGuard() {
  std::unique_lock lock(mu_);
  while (!disk_guard_stop_) {
    if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return disk_guard_stop_; })) break;
    lock.unlock();
    CheckDisk();
    lock.lock();
  }
}

void OutputManager::CheckDisk() {
  int64_t min_free;
  {
    std::lock_guard settings(settings_mu_);
    min_free = recorder_.MinFreeBytes;
  }
  for (const auto& d : All()) {
    // The start looked at: a stop decided here never stops a later start (StartOutput).
    const uint64_t start = d->StartCount();
    if (!d->Running() || d->Spec().Kind != "record") continue;
    // A recording that halted keeps its own reason; one that must stop gets it as last error.
    std::optional<std::string> text;
    std::string why;
    if (d->Halted()) {
      why = d->LastError().value_or("halted");
    } else if ((text = d->CheckRoom(free_space_))) {
      why = *text;
    } else if ((text = DiskNearlyFull(free_space_(FolderOf(*d->Spec().FileBase)), min_free))) {
      why = "disk nearly full";
    } else {
      continue;
    }
    log_->Write("rec", why + ", stopping " + d->Spec().Id);
    std::lock_guard lock(mu_);
    std::erase_if(disk_stops_, [](platform::Thread& t) { return !t.Running() && t.Join(std::chrono::milliseconds(0)); });
    disk_stops_.emplace_back("disk-stop", [this, d, text, start] { StopForDisk(d, text, start); });
  }
}

void OutputManager::StopForDisk(const std::shared_ptr<Destination>& d, const std::optional<std::string>& text,
                                uint64_t start) {
  if (!d->StopStart(start)) return;  // started afresh since
  d->MarkError(text);
  StopEncoderIfIdle();
}

std::shared_ptr<ReplayBuffer> OutputManager::EnableReplay(double seconds) {
  ThrowIfDisposed();
  if (auto replay = replay_.Load(); replay && *replay) {
    (*replay)->SetSeconds(seconds);
    return *replay;
  }
  auto replay = std::make_shared<ReplayBuffer>(seconds);
  replay_.Emplace(replay);
  EnsureEncoder();
  return replay;
}

std::shared_ptr<ReplayBuffer> OutputManager::Replay() const {
  auto replay = replay_.Load();
  return replay ? *replay : nullptr;
}

void OutputManager::ClearReplay() { replay_.Reset(); }

void OutputManager::Fanout(const EncoderChunk& chunk) {
  const auto outputs = snapshot_.Load();
  {
    std::lock_guard fanout(fanout_mu_);
    // The current keyframe group, for outputs that start later; one too large is not kept.
    if (chunk.Key) {
      gop_.clear();
      gop_bytes_ = 0;
    }
    if (chunk.Key || !gop_.empty()) {
      gop_bytes_ += static_cast<int64_t>(chunk.Size());
      if (gop_bytes_ <= options_.MaxQueueBytes) {
        gop_.push_back({chunk.Bytes, chunk.Key});
      } else {
        gop_.clear();
      }
    }
    // Every open queue: a starting output's too (its queue opens under this lock).
    for (const auto& d : *outputs) d->Offer(chunk.Bytes, chunk.Key);
  }
  if (auto replay = replay_.Load(); replay && *replay) (*replay)->Offer(chunk, platform::MonoNowNs());
}

void OutputManager::OnFrame(const platform::gl::GlTexture& program, int64_t due_ns) {
  if (auto run = session_.Load(); run && *run) (*run)->OnFrame(program, due_ns);
}

void OutputManager::OnAudio(std::span<const float> samples, int64_t deadline_ns) {
  if (auto run = session_.Load(); run && *run) (*run)->OnAudio(samples, deadline_ns);
}

boost::json::object OutputManager::EncoderStatus() const {
  const auto encoder = encoder_.Load();
  const auto run_slot = session_.Load();
  const std::shared_ptr<IEncoderRun> run = run_slot ? *run_slot : nullptr;
  const bool hardware = hardware_.load();
  boost::json::object o;
  o["running"] = running_.load();
  o["encoder"] = OrNull(encoder);
  o["hardware"] = hardware;
  o["label"] = encoder ? *encoder + (hardware ? " (hardware)" : " (software)") : std::string("idle");
  o["fallbackReason"] = OrNull(fallback_reason_.Load());
  o["restarts"] = restarts_.load();
  const auto error = last_error_.Load();
  o["lastError"] = error ? boost::json::value(LogMask::Mask(*error)) : boost::json::value(nullptr);
  o["tapMs"] = run ? platform::RoundHalfEven(run->TapMsAvg(), 3) : 0.0;
  o["readbackMs"] = run ? platform::RoundHalfEven(run->ReadbackMsAvg(), 3) : 0.0;
  o["speed"] = counters_->EncoderSpeed.load();
  o["encodeFps"] = counters_->EncoderFps.load();
  o["frames"] = counters_->FramesWritten.load();
  o["framesDropped"] = counters_->FramesDropped.load();
  o["framesDuplicated"] = counters_->FramesDuplicated.load();
  o["audioGapsFilledMs"] = run ? run->SilenceMs() : int64_t{0};
  o["pixelFormat"] = "bgra";
  const auto version = version_.Load();
  o["ffmpeg"] = version ? boost::json::value(*version) : boost::json::value(nullptr);
  return o;
}

boost::json::object OutputManager::Status() const {
  boost::json::object o;
  o["encoder"] = EncoderStatus();
  boost::json::array outputs;
  for (const auto& d : All()) outputs.emplace_back(d->Status());
  o["outputs"] = std::move(outputs);
  return o;
}

void OutputManager::ReadVersion() {
  std::call_once(version_once_, [this] { version_.Emplace(version_reader_()); });
}

void OutputManager::Warm() {
  ReadVersion();
  if (!gpu_sets_ || disposed_.load()) return;
  VideoEncoderSettings video;
  {
    std::lock_guard settings(settings_mu_);
    video = video_;
  }
  auto set = gpu_sets_->Take(video.Width, video.Height, EncoderSession::Nv12For(video, env_nv12_));
  gpu_sets_->Return(std::move(set), true);
}

void OutputManager::Dispose() {
  if (disposed_.exchange(true)) return;
  if (own_probe_) probe_->Stop();  // a command waiting for it gets its answer now
  // Recordings hold the program up to now: what the encoder still holds reaches them first.
  bool recording = false;
  for (const auto& d : All()) recording = recording || (d->Running() && d->Spec().Kind == "record");
  if (recording) AwaitEncoded(platform::MonoNowNs());
  // Every stop first, then the waits: the files finish side by side.
  std::vector<platform::Thread> stops;
  for (const auto& d : All()) {
    if (d->Running()) stops.emplace_back("out-stop", [d] { d->Stop(); });
  }
  for (auto& t : stops) t.Join(std::chrono::milliseconds(Destination::kStopJoinMs + 1000));
  {
    std::lock_guard lock(mu_);
    running_.store(false);
  }
  EndEncoderRun();
  std::vector<platform::Thread> disk_stops;
  {
    std::lock_guard lock(mu_);
    disk_stops.swap(disk_stops_);
  }
  for (auto& t : disk_stops) t.Join(std::chrono::milliseconds(Destination::kStopJoinMs + 1000));
  ReleaseCapture();
  if (gpu_sets_) gpu_sets_->Dispose();
}

}  // namespace brenic::engine::output::ffmpeg
