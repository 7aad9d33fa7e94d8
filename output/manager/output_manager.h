// OutputManager: everything that turns the program into files and streams. It owns the registry
// of outputs (Destinations, in the order they were added), the one shared encoder with its
// supervisor thread "ffmpeg-supervisor" (runs restart with backoff and fall back to the next
// encoder candidate), the fan-out of the encoder's chunks to the running outputs and the replay
// buffer, the disk guard for recordings, the GPU-set cache, the encoder-side log and the status
// documents.
// - The encoder is wanted while an output runs or the replay buffer exists; at most one
//   supervisor thread lives, and it decides to end only under the outputs lock. An EnsureEncoder
//   while the old supervisor still ends makes that one start over from the first candidate.
// - Disk guard: "disk-guard" looks at every running recording each second while the encoder is
//   wanted: it keeps the room the recording's file needs to be finished reserved ahead of it
//   (Destination::CheckRoom), and stops, in state "error" with the reason as last error, a
//   recording that halted (disk full, a folder it cannot write), whose room cannot be had ("disk
//   full"), whose file or folder was deleted or moved, or whose free space fell under the floor
//   ("disk nearly full: ..."); a stop it decides runs on a task thread ("disk-stop").
// - Encoder probe: the supervisor never waits for it. Settings that name their encoder (or force
//   software) never consult it; "auto" takes the probe's results once it finished, and until then
//   starts on libx264 at once with a fallback reason that says why (the probe is asked for then).
//   The probe is the engine's (EncoderProbe, given in the setup) or one this manager makes and
//   stops itself.
// - A start in progress keeps StopEncoderIfIdle from ending the encoder it is about to use, so
//   outputs may be started and stopped from several command threads at once.
// Threads: commands (Add, Remove, StartOutput, StopEncoderIfIdle, Configure, Probe, EnableReplay,
// Dispose) on command threads, never on "render-clock", "audio-mixer" or the control server's I/O
// thread: EnsureEncoder waits up to 5 s, Stop up to 15 s, Dispose and Probe longer. Fanout on the
// encoder's TS reader (never blocks). OnFrame on "render-clock", OnAudio on "audio-mixer". The
// documents from any thread. Destinations are started and stopped outside the outputs lock.
// Errors: OutputError (argument, invalid operation, unknown output id, I/O).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "output/destinations/destination.h"
#include "output/destinations/free_space.h"
#include "output/encoder/audio_encoder_settings.h"
#include "output/encoder/encoder_session.h"
#include "output/encoder/gpu_set_cache.h"
#include "output/encoder/output_options.h"
#include "output/encoder/probe_result.h"
#include "output/encoder/recorder_settings.h"
#include "output/encoder/replay_buffer.h"
#include "output/encoder/rolling_log.h"
#include "output/encoder/video_encoder_settings.h"
#include "output/manager/encoder_probe.h"
#include "output/manager/encoder_run.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread.h"

namespace brenic::engine::output::ffmpeg {

struct OutputManagerSetup {
  VideoEncoderSettings Video;
  AudioEncoderSettings Audio;
  RecorderSettings Recorder;
  OutputOptions Options;
  std::optional<std::string> LogPath;          // null: RollingLog::DefaultPath()
  std::shared_ptr<GpuSetCache> GpuSets;        // the encoder's staging resources; null: none (tests)
  std::vector<std::string> AdapterNames;       // for the probe cache key
  std::optional<std::string> EnvNv12;          // BRENIC_NV12 as read by the host
  // Seams; each defaults to the real thing.
  EncoderRunFactory MakeRun;                   // MakeSessionRun
  FreeSpaceReader FreeSpace;                   // FolderFreeBytes
  // The engine's background probe, shared; null: the manager makes its own over ProbeEncoders.
  std::shared_ptr<EncoderProbe> Probe;
  // The probe of a manager's own EncoderProbe (answers soon: it is not cancelled).
  std::function<std::vector<ProbeResult>(bool force)> ProbeEncoders;  // FfmpegEncoders::Probe
  std::function<std::string()> FfmpegVersion;  // FfmpegEncoders::Version, read once
  std::function<int64_t()> NowMs;              // CLOCK_MONOTONIC ms
  // Replaces the supervisor's backoff wait (tests record the delays); the real wait ends early
  // when the encoder is no longer wanted.
  std::function<void(int32_t ms)> BackoffWait;
};

class OutputManager {
 public:
  static constexpr int kEnsureWaitMs = 5000;
  static constexpr int kCaptureWaitMs = 3000;
  static constexpr int kStopDrainMs = 5000;
  static constexpr int kStopDrainMaxMs = 12000;
  static constexpr int64_t kStopMarginFrames = 2;
  static constexpr int kSupervisorJoinMs = 10000;
  static constexpr const char* kNoEncoder = "no usable H.264 encoder (probe failed for all)";
  static constexpr const char* kSettingsBusy = "stop all outputs before changing encoder settings";
  static constexpr const char* kProbePending = "encoder probe still running: libx264 until it has finished";

  // Throws OutputError::Io (FfmpegLocator::kNotFound) when no ffmpeg is found.
  explicit OutputManager(OutputManagerSetup setup);
  ~OutputManager();  // Dispose
  OutputManager(const OutputManager&) = delete;
  OutputManager& operator=(const OutputManager&) = delete;

  const std::shared_ptr<RollingLog>& Log() const { return log_; }
  const std::string& FfmpegPath() const { return ffmpeg_; }

  // Refused (InvalidOperation) while the encoder runs for an output, a start or the replay buffer
  // (an encoder nothing wants is stopped first); the first validation message is an Argument
  // error and keeps the old settings.
  void Configure(const VideoEncoderSettings& video, const AudioEncoderSettings& audio,
                 const RecorderSettings& recorder);
  // The probe's results (EncoderProbe::Probe): waits for a probe only when there are none yet,
  // or with force. Holds no lock of this manager meanwhile.
  std::vector<ProbeResult> Probe(bool force);
  // Never waits: the probe's results once it has finished; until then libx264 alone, as usable
  // (the probe is asked for), so an encoder chosen from them starts at once.
  std::vector<ProbeResult> Probed();

  // Registers a stopped output; Argument errors for a bad spec.
  std::shared_ptr<Destination> Add(const OutputSpec& spec);
  bool Remove(const std::string& id);
  std::shared_ptr<Destination> Get(const std::string& id) const;
  std::vector<std::shared_ptr<Destination>> All() const;
  bool DestinationsActive() const;
  // Stops every halted recording (Destination::Halted: in "error", waiting for its stop) at once,
  // as the disk guard's next look would, and the encoder when nothing else wants it: a command
  // that comes meanwhile sees what the status says, a recording that is not running.
  void StopHalted();
  // A halted recording is stopped first and started afresh.
  // KeyNotFound (the id), Io (a recording's folder that cannot be made or written, "cannot create
  // <folder>: <reason>" or "cannot write to <folder>: <reason>"; "disk nearly full: ..."),
  // InvalidOperation (no usable encoder, or "output is still finishing").
  void StartOutput(const std::string& id);
  void StopEncoderIfIdle();

  std::shared_ptr<ReplayBuffer> EnableReplay(double seconds);
  std::shared_ptr<ReplayBuffer> Replay() const;
  // Switches replay off (the host then calls StopEncoderIfIdle).
  void ClearReplay();

  void Fanout(const EncoderChunk& chunk);
  void OnFrame(const platform::gl::GlTexture& program, int64_t due_ns);
  // render-clock, before each render: the program as the previous render left it, and that
  // render's due time. Stages it for the encoder only while a cold start waits for it; never
  // blocks.
  void OnHeldProgram(const platform::gl::GlTexture& program, int64_t due_ns);
  // Command thread, outside locks other commands take: waits until the encoder has put out the
  // first frame rendered at or after due_ns (a stop's press; frames dropped before it do not
  // count) and kStopMarginFrames more, and handed them to the outputs; at most kStopDrainMs, or
  // kStopDrainMaxMs while it still moves on. False when it did not (no encoder, or out of time).
  bool AwaitEncoded(int64_t due_ns);
  void OnAudio(std::span<const float> samples, int64_t deadline_ns);

  // "ffmpeg" is the version line once warm-up read it, null before.
  boost::json::object EncoderStatus() const;
  boost::json::object Status() const;
  // Reads the ffmpeg version line and makes the encoder's staging resources ahead of the first start.
  void Warm();
  // Requests every output's stop, waits for them all, then ends the encoder. Repeatable; later
  // calls of the commands throw InvalidOperation.
  void Dispose();

  bool EncoderRunning() const { return running_.load(); }

 private:
  void ThrowIfDisposed() const;
  void EnsureEncoder();
  void Supervise();
  void CheckDisk();
  void DiskGuard();
  // Stops that start of d (Destination::StopStart) with text as its error; nothing if d was started since.
  void StopForDisk(const std::shared_ptr<Destination>& d, const std::optional<std::string>& text, uint64_t start);
  bool WaitBackoff(int32_t ms, uint64_t generation);
  void StopDiskGuard();
  // A cold start's capture of the program (OnHeldProgram); the next session begins with it.
  void CaptureProgram();
  void ReleaseCapture();
  // After running_ was cleared: stops the encoder session, joins its supervisor and the disk guard.
  void EndEncoderRun();

  const OutputOptions options_;
  const std::string ffmpeg_;
  const std::shared_ptr<RollingLog> log_;
  const std::shared_ptr<GpuSetCache> gpu_sets_;
  const std::vector<std::string> adapter_names_;
  const std::optional<std::string> env_nv12_;
  EncoderRunFactory make_run_;
  FreeSpaceReader free_space_;
  std::shared_ptr<EncoderProbe> probe_;
  const bool own_probe_;  // made here: Dispose stops it
  std::function<std::string()> version_reader_;
  std::function<int64_t()> now_ms_;
  std::function<void(int32_t)> backoff_wait_;

  mutable std::mutex settings_mu_;
  VideoEncoderSettings video_;     // guarded by settings_mu_
  AudioEncoderSettings audio_;     // guarded by settings_mu_
  RecorderSettings recorder_;      // guarded by settings_mu_

  std::mutex join_mu_;     // taken before mu_: serialises starting and joining the two threads below
  mutable std::mutex mu_;  // the outputs lock
  std::condition_variable cv_;  // with mu_: supervisor waits, session appearance
  std::vector<std::shared_ptr<Destination>> registry_;                    // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Destination>> by_id_;  // guarded by mu_
  platform::Thread supervisor_;  // guarded by mu_
  uint64_t generation_ = 0;      // guarded by mu_; bumped by EnsureEncoder while one lives
  int32_t starting_ = 0;         // guarded by mu_; StartOutput calls between EnsureEncoder and the output's start
  bool session_present_ = false; // guarded by mu_
  platform::Thread disk_guard_;  // guarded by mu_
  bool disk_guard_stop_ = false; // guarded by mu_
  std::vector<platform::Thread> disk_stops_;  // guarded by mu_

  std::atomic<bool> running_{false};
  std::atomic<bool> disposed_{false};
  std::atomic<bool> hardware_{false};
  std::atomic<int32_t> restarts_{0};
  const std::shared_ptr<EncoderCounters> counters_ = std::make_shared<EncoderCounters>();
  platform::SharedSlot<std::string> encoder_;
  platform::SharedSlot<std::string> fallback_reason_;
  platform::SharedSlot<std::string> last_error_;
  platform::SharedSlot<std::shared_ptr<IEncoderRun>> session_;
  platform::SharedSlot<std::shared_ptr<ReplayBuffer>> replay_;
  // The encoder's chunks since its latest key chunk, for outputs that start (bounded by
  // MaxQueueBytes; empty when larger). Fanout offers under the same lock.
  std::mutex fanout_mu_;
  std::vector<ChunkQueue::PrimeChunk> gop_;  // guarded by fanout_mu_
  int64_t gop_bytes_ = 0;                    // guarded by fanout_mu_

  std::mutex capture_mu_;  // render-clock only tries it
  std::condition_variable capture_cv_;
  std::shared_ptr<GpuSet> capture_set_;  // guarded by capture_mu_; taken by the next session
  int64_t capture_due_ = -1;             // guarded by capture_mu_; -1: nothing staged
  std::atomic<bool> capture_armed_{false};

  // The registry as Fanout reads it, replaced whole on Add and Remove (no copy per chunk).
  platform::SharedSlot<std::vector<std::shared_ptr<Destination>>> snapshot_;

  // The version line, read once off the status path and off the encoder's start (warm-up): a
  // status document never spawns ffmpeg. Null until read.
  void ReadVersion();
  std::once_flag version_once_;
  platform::SharedSlot<std::string> version_;
};

}  // namespace brenic::engine::output::ffmpeg
