// MediaPlayer: plays one media file at a time into the engine, through its two faces: the video
// input Video() (a MediaVideoSource) and the audio input Audio() (a MediaAudioSource). Decoding
// runs in DecodeSessions (one ffmpeg each); the player owns the file, its probe result and the
// transport: load, cue, play, pause, stop, seek, speed, loop, eject, and the automatic play and
// pause when its picture goes on or off air. Every operation that starts a session stops the
// previous one first, so a player never runs two ffmpegs for long.
//
// Threads: every public member may be called from any thread. One mutex guards the fields; the
// joins of stopped sessions run after it is released (a session's picture thread may be waiting
// for it to report its end). Changed and Ended are raised after the release, on the calling
// thread or, for the end of a file, on the session's "media-video" thread. The keeper thread
// "media-hold <name>" rewrites the held picture every 150 ms while nothing plays (33 ms while
// fading; also when a playing decode stalls for 200 ms) and disposes sessions that ended by
// themselves. Dispose stops the session and the keeper; the faces are the host's to dispose.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/rational.h"
#include "platform/base/callback_list.h"
#include "platform/base/shared_slot.h"
#include "media/decode_session.h"
#include "media/load_refusal.h"
#include "media/media_audio_source.h"
#include "media/media_info.h"
#include "media/media_probe.h"
#include "media/media_state.h"
#include "media/media_video_source.h"
#include "media/playlist_player.h"
#include "platform/base/thread.h"

namespace brenic::engine::media {

class MediaPlayer final : public IPlaylistPlayer {
 public:
  // Asked at every Load and session start: the ffmpeg path, or none.
  using FfmpegPathProvider = std::function<std::optional<std::string>()>;
  struct Options {
    int probe_timeout_ms = MediaProbe::kTimeoutMs;
  };
  static constexpr double kMinSpeed = 0.1;
  static constexpr double kMaxSpeed = 2.0;
  static constexpr const char* kFfmpegMissing = "ffmpeg missing";

  // alpha: decode to premultiplied BGRA (the stinger player) instead of NV12. Throws like
  // MediaVideoSource for a canvas no ring can hold.
  MediaPlayer(std::string name, int32_t width, int32_t height, Rational rate, FfmpegPathProvider provider, bool alpha,
              Options options);
  MediaPlayer(std::string name, int32_t width, int32_t height, Rational rate, FfmpegPathProvider provider, bool alpha)
      : MediaPlayer(std::move(name), width, height, rate, std::move(provider), alpha, Options{}) {}
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;
  ~MediaPlayer() override;

  const std::string& Name() const { return name_; }
  const std::shared_ptr<MediaVideoSource>& Video() const { return video_; }
  const std::shared_ptr<MediaAudioSource>& Audio() const { return audio_; }

  // Probes and loads a file, then plays or cues it. Codes: "file_not_found" and
  // "ffmpeg_missing" (nothing changes, no event), "media_unreadable" (State Error, LastError
  // says why, Changed; the previous file keeps playing when the probe failed). A decode that
  // cannot start (no ffmpeg any more, one that cannot run: "ffmpeg_missing"; no pipe:
  // "media_unreadable") also ends in Error with one Changed. A start is
  // clamped into the file; a speed outside 0.1..2 keeps the current one; fade_ms > 0 cross-fades
  // from the current picture, else the picture is cleared first.
  std::optional<std::string> Load(const std::string& path, bool play, std::optional<bool> loop, double start,
                                  std::optional<double> speed, double fade_ms) override;
  // Load, telling why in this load's own words.
  std::optional<LoadRefusal> LoadWithReason(const std::string& path, bool play, std::optional<bool> loop,
                                            double start, std::optional<double> speed, double fade_ms);
  // Shows the frame at seconds, paused. No event. Throws MediaError("ffmpeg missing") or a start
  // failure of the session.
  void Cue(double seconds);
  // "media_empty" without a file; else null. Play, Stop, SetSpeed and Seek may throw like Cue.
  std::optional<std::string> Play();
  std::optional<std::string> Pause();
  std::optional<std::string> Stop() override;
  // "out_of_range" outside 0.1..2 (or NaN).
  std::optional<std::string> SetSpeed(double speed);
  std::optional<std::string> Seek(double seconds);
  void Eject();
  // The picture went on (auto-play) or off (auto-pause) air. A failure to start sets Error.
  void OnAir(bool on);

  // The transport as the player last published it, read without the player's lock (the render
  // thread reads it every tick, and the lock is held while an ffmpeg starts). Position follows
  // the frames shown; Plays counts the starts of playing, so a reader can tell a play it asked for.
  struct Playhead {
    double Position = 0;  // seconds, as Position()
    bool Ended = false;   // the file played to its end
    uint64_t Plays = 0;
  };
  Playhead PublishedPlayhead() const;

  boost::json::object ToJson() const;
  double Position() const;
  double Remaining() const;
  std::optional<std::string> File() const override;
  std::optional<MediaInfo> Info() const;
  std::optional<std::string> LastError() const;
  MediaState State() const override;
  double Speed() const;
  bool Loop() const;
  bool AutoPlay() const;
  bool AutoPause() const;
  void SetLoop(bool loop);
  void SetAutoPlay(bool on);
  void SetAutoPause(bool on);
  // The running session's ffmpeg, for diagnostics and tests; none without a session.
  std::optional<pid_t> SessionPid() const;

  int SubscribeChanged(std::function<void()> handler);
  void UnsubscribeChanged(int id);
  int SubscribeEnded(std::function<void()> handler) override;
  void UnsubscribeEnded(int id) override;

  // Stops decoding and the keeper. Repeatable; later operations start no session.
  void Dispose();

  // A playing position put into the file: modulo the duration when looping, else at most the
  // duration (a duration of 0 is unknown: no limit); never negative, never -0 or NaN.
  static double PositionWithin(double position, double duration, bool loop);

  static MediaInfo Probe(const std::string& ffmpeg_path, const std::string& file,
                         int timeout_ms = MediaProbe::kTimeoutMs) {
    return MediaProbe::Run(ffmpeg_path, file, timeout_ms);
  }

 private:
  class Sink;
  struct EndRelay;
  using Stopped = std::vector<std::unique_ptr<DecodeSession>>;

  void StopSessionLocked(Stopped& stopped);
  void StartSessionLocked(double seconds, bool paused);
  double PositionLocked() const;
  // Publishes the transport for PublishedPlayhead; after every change of the fields it reads.
  void PublishLocked();
  double DurationLocked() const;
  // Restarts (playing) or cues at held_ after a speed change or seek.
  void RestartAtHeld(std::unique_lock<std::mutex>& lock, Stopped& stopped);
  void SessionEnded(uint64_t session_id, bool failed, const std::string& text);
  void SetError(const std::string& text);
  void Keep();

  const std::string name_;
  const std::shared_ptr<MediaVideoSource> video_;
  const std::shared_ptr<MediaAudioSource> audio_;
  const FfmpegPathProvider provider_;
  const Options options_;
  const double rate_;  // canvas frames per second
  std::shared_ptr<EndRelay> relay_;
  std::shared_ptr<ISessionSink> sink_;

  mutable std::mutex mu_;
  std::optional<std::string> file_;         // guarded by mu_
  std::optional<MediaInfo> info_;           // guarded by mu_
  std::optional<std::string> last_error_;   // guarded by mu_
  MediaState state_ = MediaState::Empty;    // guarded by mu_
  double speed_ = 1;                        // guarded by mu_
  double held_ = 0;                         // guarded by mu_; seconds
  bool loop_ = false;                       // guarded by mu_
  bool auto_play_ = true;                   // guarded by mu_
  bool auto_pause_ = true;                  // guarded by mu_
  std::unique_ptr<DecodeSession> session_;  // guarded by mu_
  Stopped retired_;                         // guarded by mu_; sessions that ended by themselves, for the keeper
  uint64_t plays_ = 0;                      // guarded by mu_

  struct PublishedTransport {
    std::shared_ptr<const std::atomic<int64_t>> frames;  // the session's; none without one
    double start = 0;
    double speed = 1;
    double held = 0;
    double duration = 0;
    bool loop = false;
    bool ended = false;
    uint64_t plays = 0;
  };
  platform::SharedSlot<PublishedTransport> transport_;  // written under mu_

  platform::CallbackList changed_;
  platform::CallbackList ended_;

  std::atomic<bool> disposed_{false};
  std::mutex keeper_mu_;
  std::condition_variable keeper_cv_;
  bool keeper_wake_ = false;  // guarded by keeper_mu_
  platform::Thread keeper_;
};

}  // namespace brenic::engine::media
