// EncoderSession: one run of the shared encoder, the single ffmpeg process that encodes the program
// picture and sound once for every recording, stream and the replay buffer.
// - Video: OnFrame (render-clock) only tries the GPU lock, stages the program picture into a
//   free slot of the borrowed GpuSet and returns; with no slot free the oldest waiting frame is
//   replaced, and every lost frame is counted as dropped. The thread "ffmpeg-video-feed" reads
//   slots back and places each frame on a constant-rate timeline (FramePacer); a gap is filled
//   with the last written picture, so each picture starts at its own due time. The frames wait in
//   a RawFrameQueue (up to 256 MiB) for "ffmpeg-video-out", which writes them to ffmpeg's stdin:
//   an encoder still starting, or stalled a moment, costs memory, not the frames of those moments.
// - Audio: OnAudio (audio-mixer) copies each block into a preallocated queue; "ffmpeg-audio-feed"
//   writes it, aligned to the first written frame (AudioAligner), into a private FIFO.
// - Output: "ffmpeg-ts-reader" cuts stdout into keyframe chunks (TsChunker) and hands each to
//   the setup's Fanout on that thread (which must not block).
// - "ffmpeg-stderr" turns progress lines into the counters' fps and speed, logs the rest and keeps
//   the last error line (masked) as the failure text.
// - Run (the supervisor) starts all that, watches the process (no output for 10 s after the first
//   frame: killed) and returns when it ended, with the GPU set back in its cache.
// Failure text: an error line or the watchdog replaces it; a feed thread's text, and at the end
// "ffmpeg exit <code>", are set only when none is set yet.
// Stop (any thread, repeatable): sets the flags and wakes every wait. The video output finishes the
// frame it is writing and closes stdin itself (ffmpeg then finishes the stream); the audio feed
// closes the FIFO. When ffmpeg never got its audio pipe, Run opens and closes it so ffmpeg ends
// at once instead of being killed.
// Ownership: the threads co-own the state, so a thread that a bounded join leaves behind never
// touches freed memory; the destructor only frees memory (it may run on render-clock or
// audio-mixer when they drop the last reference). A session is run once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "output/encoder/audio_encoder_settings.h"
#include "output/encoder/encoder_counters.h"
#include "output/encoder/encoder_chunk.h"
#include "output/encoder/gpu_set_cache.h"
#include "output/encoder/rolling_log.h"
#include "output/encoder/video_encoder_settings.h"

namespace brenic::platform::gl {
class GlTexture;
}

namespace brenic::engine::output::ffmpeg {

struct EncoderSessionSetup {
  std::string FfmpegPath;
  std::string Encoder;  // the "-c:v" name, a candidate of the probe
  VideoEncoderSettings Video;
  AudioEncoderSettings Audio;
  bool Nv12 = true;  // EncoderSession::Nv12For
  std::shared_ptr<RollingLog> Log;              // null: no log lines
  std::shared_ptr<EncoderCounters> Counters;    // null: counted privately
  std::shared_ptr<GpuSetCache> GpuSets;         // required
  // On "ffmpeg-ts-reader"; must not block. Empty: chunks are dropped.
  std::function<void(const EncoderChunk&)> Fanout;
  // The watchdog's period; 10 silent periods kill the encoder. Tests shorten it.
  std::chrono::milliseconds WatchdogPeriod{1000};
  // A set taken ahead of the session (the output manager's capture at a start), used instead of
  // one from GpuSets when size and mode match; with PrimedDue >= 0 its slot 0 holds the program
  // as it was at the start, due then: the session's first frame.
  std::shared_ptr<GpuSet> Primed;
  int64_t PrimedDue = -1;
};

class EncoderSession {
 public:
  static constexpr const char* kNoOutputText = "encoder produced no output for 10 s";

  explicit EncoderSession(EncoderSessionSetup setup);
  ~EncoderSession();
  EncoderSession(const EncoderSession&) = delete;
  EncoderSession& operator=(const EncoderSession&) = delete;

  // Supervisor thread: runs the process to its end; returns whether Stop asked for the end.
  // Throws when the process cannot start (platform::SpawnError) or no GPU set / FIFO can be made;
  // the FIFO and the GPU set are given back on every path.
  bool Run();
  // Any thread, repeatable.
  void Stop(bool requested = true);
  // render-clock: program picture and its tick's due time (ns, monotonic). Never blocks.
  void OnFrame(const platform::gl::GlTexture& program, int64_t due_ns);
  // audio-mixer: one block of interleaved samples and the time it ends (ns). No allocation.
  void OnAudio(std::span<const float> samples, int64_t deadline_ns);

  // The GPU set is installed: OnFrame stages from now until the session ends.
  bool Ready() const;
  std::optional<std::string> Error() const;
  double TapMsAvg() const;
  double ReadbackMsAvg() const;
  int64_t OutputBytes() const;
  int64_t SilenceMs() const;           // "audioGapsFilledMs"
  int64_t Origin() const;              // due time of the first written frame; -1 before
  // Complete video frames the encoder has put out and handed to Fanout (all of them once its
  // output ended).
  int64_t FramesOut() const;
  // The position on the encoded timeline of the newest frame written that was rendered at or
  // after due_ns (a picture of its own, not a repeat); -1 while there is none. A stop waits until
  // the encoder has put out that frame: the program as it was at the press, also when frames
  // before it were dropped.
  int64_t WrittenSince(int64_t due_ns) const;
  // The encoder's output reached its end.
  bool OutputEnded() const;
  std::optional<int> ExitCode() const; // once Run has reaped the process
  std::chrono::system_clock::time_point StartedAt() const;
  const EncoderCounters& Counters() const;

  // NV12 is fed unless BRENIC_NV12 is exactly "0" (read once by the caller) or a side is odd.
  static bool Nv12For(const VideoEncoderSettings& video, const std::optional<std::string>& env_nv12);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brenic::engine::output::ffmpeg
