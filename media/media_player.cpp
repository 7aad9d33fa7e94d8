/*
 * MediaPlayer plays one file through a series of DecodeSessions: Cue, Play, Seek, SetSpeed and
 * loop restarts each stop the current session before starting the next. mu_ guards the player's
 * state. Each Stopped is declared before its lock, so the stopped sessions it holds are joined
 * only after the lock is released. A session's end travels through Sink and EndRelay to
 * SessionEnded, which hands the session to the keeper thread for disposal. PublishLocked snapshots
 * the transport so PublishedPlayhead can read the position without mu_.
 */
#include "media/media_player.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/mono_clock.h"
#include "media/media_error.h"
#include "media/media_paths.h"
#include "platform/base/numbers.h"
#include "platform/process/child_process.h"

namespace brenic::engine::media {

namespace {

// Starts are clamped to the duration minus 40 ms.
constexpr double kEndMargin = 0.04;      // the last start point before the end, s
// Play this close to the end, or past it, starts again from 0.
constexpr double kRestartMargin = 0.05;  // Play this close to the end starts over, s
constexpr auto kKeeperIdle = std::chrono::milliseconds(150);
// The keeper wakes every 150 ms, or every 33 ms while a fade runs.
constexpr auto kKeeperFading = std::chrono::milliseconds(33);
// The keeper republishes the picture when no frame has been written for longer than this.
constexpr double kStallMs = 200;
constexpr auto kKeeperJoin = std::chrono::milliseconds(1000);

double ClampStart(double seconds, double last) {
  // A start of 12 with last 9.96 gives 9.96; -1 gives 0.
  if (!(seconds > 0)) return 0;  // also NaN
  return std::min(seconds, last);
}

}  // namespace

// The way back from a session's picture thread to the player. Cleared (under its lock) when the
// player goes, so a session that outlives its player reports to nobody.
struct MediaPlayer::EndRelay {
  std::mutex mu;
  MediaPlayer* player = nullptr;  // guarded by mu
};

class MediaPlayer::Sink final : public ISessionSink {
 public:
  Sink(std::shared_ptr<MediaVideoSource> video, std::shared_ptr<MediaAudioSource> audio,
       std::shared_ptr<EndRelay> relay)
      : video_(std::move(video)), audio_(std::move(audio)), relay_(std::move(relay)) {}

  void Frame(std::span<const uint8_t> frame, int64_t time) override { video_->Publish(frame, time); }
  void Sound(std::span<const float> samples, int64_t time) override { audio_->Ring().Write(samples, time); }
  void Ended(uint64_t session_id, bool failed, const std::string& text) override {
    std::lock_guard lock(relay_->mu);
    // relay_->mu is held across the call, so the destructor cannot clear the player while an end
    // is being reported.
    if (relay_->player) relay_->player->SessionEnded(session_id, failed, text);
  }

 private:
  const std::shared_ptr<MediaVideoSource> video_;
  const std::shared_ptr<MediaAudioSource> audio_;
  const std::shared_ptr<EndRelay> relay_;
};

MediaPlayer::MediaPlayer(std::string name, int32_t width, int32_t height, Rational rate, FfmpegPathProvider provider,
                         bool alpha, Options options)
    : name_(std::move(name)),
      video_(std::make_shared<MediaVideoSource>(name_, width, height, rate, alpha)),
      audio_(std::make_shared<MediaAudioSource>(name_)),
      provider_(std::move(provider)),
      options_(options),
      rate_(rate.Value()),
      relay_(std::make_shared<EndRelay>()) {
  // Set before the sink and the keeper exist, so neither can see a null player before teardown.
  relay_->player = this;
  sink_ = std::make_shared<Sink>(video_, audio_, relay_);
  keeper_ = platform::Thread(
      "media-hold " + name_, [this] { Keep(); }, platform::ThreadPriority::AboveNormal);
}

MediaPlayer::~MediaPlayer() {
  Dispose();
  // The keeper uses this object: it must be gone, however long a session join inside it takes
  // (each is bounded).
  while (!keeper_.IsCurrent() && !keeper_.Join(std::chrono::seconds(10))) {
  }
  // After this no session's end reaches the player.
  std::lock_guard lock(relay_->mu);
  // Any later Ended finds no player and is dropped.
  relay_->player = nullptr;
}

std::optional<std::string> MediaPlayer::Load(const std::string& path, bool play, std::optional<bool> loop,
                                             double start, std::optional<double> speed, double fade_ms) {
  auto refusal = LoadWithReason(path, play, loop, start, speed, fade_ms);
  if (!refusal) return std::nullopt;
  // Only the code survives; the message is dropped.
  return std::move(refusal->Code);
}

std::optional<LoadRefusal> MediaPlayer::LoadWithReason(const std::string& path_in, bool play, std::optional<bool> loop,
                                                       double start, std::optional<double> speed, double fade_ms) {
  // A refusal made through this sets the error and the Error state; file_not_found and
  // ffmpeg_missing return directly and leave the player untouched.
  const auto refuse = [this](const char* code, const std::string& text) {
    SetError(text);
    return LoadRefusal{code, text};
  };
  // Absolute, so the path can never read as an option or a protocol to ffmpeg.
  std::error_code ec;
  const std::string path = path_in.empty() ? std::string() : std::filesystem::absolute(path_in, ec).string();
  if (path.empty() || ec || !IsRegularFile(path)) return LoadRefusal{"file_not_found", std::nullopt};
  const std::optional<std::string> ffmpeg = provider_ ? provider_() : std::nullopt;
  if (!ffmpeg) return LoadRefusal{"ffmpeg_missing", std::nullopt};
  // The probe makes sure the file decodes: until then nothing of the player changes but its
  // error.
  MediaInfo info;
  try {
    // The probe runs without mu_, so the player keeps playing its current file meanwhile.
    info = MediaProbe::Run(*ffmpeg, path, options_.probe_timeout_ms);
  } catch (const MediaError& e) {
    return refuse("media_unreadable", e.what());
  }
  if (!info.HasVideo && !info.HasAudio) return refuse("media_unreadable", "no video or audio in the file");
  double held = 0;
  {
    // Declared before the lock: the old session is joined only after mu_ is released.
    Stopped stopped;
    std::lock_guard lock(mu_);
    StopSessionLocked(stopped);
    file_ = path;
    info_ = info;
    last_error_.reset();
    if (loop) loop_ = *loop;
    // An out-of-range speed is ignored, not refused; the previous speed stays.
    if (speed && *speed >= kMinSpeed && *speed <= kMaxSpeed) speed_ = *speed;
    const double duration = info.Duration;
    // An unknown duration makes the last start point 0, so any start becomes 0.
    held_ = ClampStart(start, duration > 0 ? std::max(0.0, duration - kEndMargin) : 0);
    if (fade_ms > 0) {
      video_->ArmFade(fade_ms);
    } else {
      video_->Clear();
    }
    state_ = MediaState::Loading;
    // Copied, since Cue takes mu_ itself and the lock is released first.
    held = held_;
    PublishLocked();
  }
  // A session that cannot start must not leave the player in Loading.
  try {
    if (play) {
      // The state is Loading with no session, so Play starts a new one at held_.
      Play();
    } else {
      Cue(held);
    }
  } catch (const platform::SpawnError& e) {
    return refuse("ffmpeg_missing", e.what());  // an ffmpeg that cannot run is as good as none
  } catch (const std::exception& e) {
    // StartSessionLocked throws kFfmpegMissing when the provider has stopped finding ffmpeg.
    return refuse(std::string(e.what()) == kFfmpegMissing ? "ffmpeg_missing" : "media_unreadable", e.what());
  }
  changed_.Raise();
  return std::nullopt;
}

void MediaPlayer::Cue(double seconds) {
  Stopped stopped;
  std::lock_guard lock(mu_);
  StopSessionLocked(stopped);
  // NaN and negative values become 0; there is no clamp to the duration here.
  held_ = seconds > 0 ? seconds : 0;
  state_ = MediaState::Paused;
  // Published before the start as well, so a failing start leaves no stale frame counter behind.
  PublishLocked();
  if (file_ && info_) StartSessionLocked(held_, true);
  PublishLocked();
}

std::optional<std::string> MediaPlayer::Play() {
  {
    Stopped stopped;
    std::lock_guard lock(mu_);
    if (!file_) return "media_empty";
    if (state_ == MediaState::Playing) return std::nullopt;
    // A paused session resumes with its ffmpeg run intact; its position goes on from its frame
    // count.
    if (session_ && session_->Paused()) {
      session_->Resume();
    } else {
      const double duration = DurationLocked();
      // With duration 10, a held 9.96 is at least 9.95, so playback restarts at 0.
      if (state_ == MediaState::Ended || (duration > 0 && held_ >= duration - kRestartMargin)) held_ = 0;
      StopSessionLocked(stopped);
      StartSessionLocked(held_, false);
    }
    state_ = MediaState::Playing;
    ++plays_;
    PublishLocked();
  }
  changed_.Raise();
  return std::nullopt;
}

std::optional<std::string> MediaPlayer::Pause() {
  {
    std::lock_guard lock(mu_);
    if (!file_) return "media_empty";
    if (state_ != MediaState::Playing) return std::nullopt;
    if (session_) session_->Pause();
    // Taken from the session's frame count, before the state stops counting as Playing.
    held_ = PositionLocked();
    state_ = MediaState::Paused;
    PublishLocked();
  }
  changed_.Raise();
  return std::nullopt;
}

std::optional<std::string> MediaPlayer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!file_) return "media_empty";
  }
  // Run outside the lock because Cue locks mu_ itself; it cues a paused session at 0 that shows
  // its first picture.
  Cue(0);
  changed_.Raise();
  return std::nullopt;
}

std::optional<std::string> MediaPlayer::SetSpeed(double speed) {
  // NaN fails this test as well.
  if (!(speed >= kMinSpeed && speed <= kMaxSpeed)) return "out_of_range";
  {
    Stopped stopped;
    std::unique_lock lock(mu_);
    if (std::fabs(speed - speed_) < 0.000001) return std::nullopt;
    if (!file_) {
      // Without a file the speed is simply stored for the next load.
      speed_ = speed;
      PublishLocked();
      return std::nullopt;
    }
    // The position is read under the old speed, before the new one changes the formula.
    held_ = PositionLocked();
    speed_ = speed;
    RestartAtHeld(lock, stopped);
  }
  changed_.Raise();
  return std::nullopt;
}

std::optional<std::string> MediaPlayer::Seek(double seconds) {
  {
    Stopped stopped;
    std::unique_lock lock(mu_);
    if (!file_) return "media_empty";
    const double duration = DurationLocked();
    const double target = seconds > 0 ? seconds : 0;
    // Seek 30 on a 10 s file gives 9.96; with an unknown duration the target is kept.
    held_ = duration > 0 ? std::min(target, std::max(0.0, duration - kEndMargin)) : target;
    RestartAtHeld(lock, stopped);
  }
  changed_.Raise();
  return std::nullopt;
}

void MediaPlayer::RestartAtHeld(std::unique_lock<std::mutex>& lock, Stopped& stopped) {
  // A playing player restarts running; any other state goes through Cue and ends up Paused.
  const bool playing = state_ == MediaState::Playing;
  StopSessionLocked(stopped);
  PublishLocked();
  if (playing) {
    StartSessionLocked(held_, false);
    PublishLocked();
    return;
  }
  const double held = held_;
  // Cue locks mu_ itself. The caller's Stopped outlives both locks, so the old session is joined
  // after Cue returns.
  lock.unlock();
  Cue(held);
}

void MediaPlayer::Eject() {
  {
    Stopped stopped;
    std::lock_guard lock(mu_);
    StopSessionLocked(stopped);
    file_.reset();
    info_.reset();
    last_error_.reset();
    held_ = 0;
    state_ = MediaState::Empty;
    video_->Clear();
    PublishLocked();
  }
  changed_.Raise();
}

void MediaPlayer::OnAir(bool on) {
  bool play = false, pause = false;
  {
    std::lock_guard lock(mu_);
    // Decided under the lock, carried out after it, because Play and Pause lock mu_ themselves.
    play = on && auto_play_ && file_ && state_ != MediaState::Playing;
    pause = !on && auto_pause_ && state_ == MediaState::Playing;
  }
  try {
    if (play) Play();
    if (pause) Pause();
  } catch (const std::exception& e) {
    SetError(e.what());  // no caller to answer: the player shows it
  }
}

boost::json::object MediaPlayer::ToJson() const {
  namespace json = boost::json;
  std::lock_guard lock(mu_);
  json::object o;
  const auto text_or_null = [](const std::optional<std::string>& s) -> json::value {
    return s ? json::value(*s) : json::value(nullptr);
  };
  o["name"] = name_;
  o["file"] = file_ ? json::value(FileNamePart(*file_)) : json::value(nullptr);
  o["path"] = text_or_null(file_);
  o["state"] = MediaStateName(state_);
  o["error"] = text_or_null(last_error_);
  const double position = PositionLocked();
  o["position"] = platform::RoundHalfEven(position, 2);
  o["duration"] = info_ ? json::value(platform::RoundHalfEven(info_->Duration, 2)) : json::value(nullptr);
  const double duration = DurationLocked();
  // Remaining time at playback speed: a 10 s file at 4 s and speed 2 gives 3 s.
  o["remaining"] = platform::RoundHalfEven(duration > 0 ? std::max(0.0, duration - position) / speed_ : 0, 2);
  o["loop"] = loop_;
  o["speed"] = speed_;
  o["autoPlay"] = auto_play_;
  o["autoPause"] = auto_pause_;
  o["video"] = info_ ? json::value(info_->HasVideo) : json::value(nullptr);
  o["audio"] = info_ ? json::value(info_->HasAudio) : json::value(nullptr);
  o["w"] = info_ ? json::value(info_->Width) : json::value(nullptr);
  o["h"] = info_ ? json::value(info_->Height) : json::value(nullptr);
  return o;
}

double MediaPlayer::Position() const {
  std::lock_guard lock(mu_);
  return PositionLocked();
}

double MediaPlayer::Remaining() const {
  std::lock_guard lock(mu_);
  const double duration = DurationLocked();
  return duration > 0 ? std::max(0.0, duration - PositionLocked()) / speed_ : 0;
}

std::optional<std::string> MediaPlayer::File() const {
  std::lock_guard lock(mu_);
  return file_;
}
std::optional<MediaInfo> MediaPlayer::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}
std::optional<std::string> MediaPlayer::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}
MediaState MediaPlayer::State() const {
  std::lock_guard lock(mu_);
  return state_;
}
double MediaPlayer::Speed() const {
  std::lock_guard lock(mu_);
  return speed_;
}
bool MediaPlayer::Loop() const {
  std::lock_guard lock(mu_);
  return loop_;
}
bool MediaPlayer::AutoPlay() const {
  std::lock_guard lock(mu_);
  return auto_play_;
}
bool MediaPlayer::AutoPause() const {
  std::lock_guard lock(mu_);
  return auto_pause_;
}
void MediaPlayer::SetLoop(bool loop) {
  std::lock_guard lock(mu_);
  loop_ = loop;
  PublishLocked();
}
void MediaPlayer::SetAutoPlay(bool on) {
  std::lock_guard lock(mu_);
  auto_play_ = on;
}
void MediaPlayer::SetAutoPause(bool on) {
  std::lock_guard lock(mu_);
  auto_pause_ = on;
}
std::optional<pid_t> MediaPlayer::SessionPid() const {
  std::lock_guard lock(mu_);
  if (!session_) return std::nullopt;
  return session_->Pid();
}

int MediaPlayer::SubscribeChanged(std::function<void()> handler) { return changed_.Add(std::move(handler)); }
void MediaPlayer::UnsubscribeChanged(int id) { changed_.Remove(id); }
int MediaPlayer::SubscribeEnded(std::function<void()> handler) { return ended_.Add(std::move(handler)); }
void MediaPlayer::UnsubscribeEnded(int id) { ended_.Remove(id); }

void MediaPlayer::Dispose() {
  // Only the first Dispose wakes the keeper; a repeated Dispose still stops sessions.
  if (!disposed_.exchange(true)) {
    {
      std::lock_guard lock(keeper_mu_);
      keeper_wake_ = true;
    }
    keeper_cv_.notify_all();
  }
  {
    Stopped stopped;
    std::lock_guard lock(mu_);
    StopSessionLocked(stopped);
    // Retired sessions are joined with the current one, after the lock is released.
    for (auto& session : retired_) stopped.push_back(std::move(session));
    retired_.clear();
    PublishLocked();
  }
  // Called on the keeper thread itself, it would otherwise wait on its own join.
  if (!keeper_.IsCurrent()) keeper_.Join(kKeeperJoin);
}

void MediaPlayer::StopSessionLocked(Stopped& stopped) {
  if (!session_) return;
  // Stopped here and joined later, when the caller's Stopped is destroyed.
  session_->Stop();
  stopped.push_back(std::move(session_));
}

void MediaPlayer::StartSessionLocked(double seconds, bool paused) {
  // After Dispose, session_ stays null, which SessionEnded reads as no restart.
  if (disposed_.load()) return;
  const std::optional<std::string> ffmpeg = provider_ ? provider_() : std::nullopt;
  if (!ffmpeg) throw MediaError(kFfmpegMissing);
  SessionParams params;
  params.name = name_;
  params.ffmpeg = *ffmpeg;
  params.request.file = *file_;
  params.request.info = *info_;
  params.request.start = seconds;
  params.request.loop = loop_;
  params.request.speed = speed_;
  params.request.format = video_->Format();
  params.paused = paused;
  // If construction throws, session_ stays null.
  session_ = std::make_unique<DecodeSession>(sink_, std::move(params));
}

double MediaPlayer::DurationLocked() const { return info_ ? info_->Duration : 0; }

double MediaPlayer::PositionLocked() const {
  double position = held_;
  if (session_) {
    // Start 2 s, 50 frames at 25 fps and speed 2 give 2 + 2 x 2 = 6 s.
    position = session_->StartAt() + static_cast<double>(session_->FramesShown()) / rate_ * session_->Speed();
  }
  return PositionWithin(position, DurationLocked(), loop_);
}

void MediaPlayer::PublishLocked() {
  PublishedTransport t;
  if (session_) {
    // The counter is shared, so readers can still read it after the session is gone.
    t.frames = session_->FramesCounter();
    t.start = session_->StartAt();
    t.speed = session_->Speed();
  }
  t.held = held_;
  t.duration = DurationLocked();
  t.loop = loop_;
  t.ended = state_ == MediaState::Ended;
  t.plays = plays_;
  transport_.Emplace(std::move(t));
}

MediaPlayer::Playhead MediaPlayer::PublishedPlayhead() const {
  const std::shared_ptr<const PublishedTransport> t = transport_.Load();
  // Nothing published yet gives the default playhead.
  if (!t) return {};
  double position = t->held;
  if (t->frames) position = t->start + static_cast<double>(t->frames->load(std::memory_order_acquire)) / rate_ * t->speed;
  return {PositionWithin(position, t->duration, t->loop), t->ended, t->plays};
}

double MediaPlayer::PositionWithin(double position, double duration, bool loop) {
  // A loop wraps, so 23 s on a 10 s file gives 3 s; without a loop the position stops at the
  // duration.
  if (duration > 0) position = loop ? std::fmod(position, duration) : std::min(position, duration);
  return position > 0 ? position : 0;  // also -0 and NaN
}

void MediaPlayer::SessionEnded(uint64_t session_id, bool failed, const std::string& text) {
  std::string error = text;
  bool restarted = false;
  {
    std::lock_guard lock(mu_);
    // An end from a session that was already replaced is ignored.
    if (!session_ || session_->Id() != session_id) return;  // replaced meanwhile: stale
    // This runs on the ending session's own picture thread, which cannot join itself, so the
    // keeper destroys the session.
    retired_.push_back(std::move(session_));                // the keeper disposes it
    if (!failed && loop_ && state_ == MediaState::Playing) {
      // A loop that started past 0 ran without ffmpeg's own looping: go on from the start.
      try {
        StartSessionLocked(0, false);
        // A disposed player starts nothing, which leaves session_ null.
        restarted = session_ != nullptr;
      } catch (const std::exception& e) {
        failed = true;
        error = e.what();
      }
    }
    if (!restarted) {
      if (failed) {
        state_ = MediaState::Error;
        last_error_ = error;
      } else {
        state_ = MediaState::Ended;
        // A clean end parks the playhead at the duration, so the next Play restarts from 0.
        held_ = DurationLocked();
      }
    }
    PublishLocked();
  }
  {
    // Wakes the keeper early to dispose of the retired session.
    std::lock_guard lock(keeper_mu_);
    keeper_wake_ = true;
  }
  keeper_cv_.notify_one();
  // A seamless loop restart raises no events.
  if (restarted) return;
  changed_.Raise();
  if (!failed) ended_.Raise();
}

void MediaPlayer::SetError(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    last_error_ = text;
    state_ = MediaState::Error;
    PublishLocked();
  }
  changed_.Raise();
}

void MediaPlayer::Keep() {
  while (!disposed_.load()) {
    {
      std::unique_lock lock(keeper_mu_);
      // The predicate lets a wake request cut the wait short.
      keeper_cv_.wait_for(lock, video_->Fading() ? kKeeperFading : kKeeperIdle, [&] { return keeper_wake_; });
      keeper_wake_ = false;
    }
    if (disposed_.load()) break;
    Stopped retired;
    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = !session_ || session_->Paused();
      // Swapped under mu_ and destroyed outside it, so the joins never run under the player's
      // lock.
      retired.swap(retired_);
    }
    retired.clear();  // joins the picture thread that reported the end
    const int64_t now = MonoClock::Now();
    // When there is no session, the session is paused, or the last write is older than 200 ms (250
    // ms ago, say), the picture is republished with the current time.
    if (idle || MonoClock::ToMs(now - video_->LastWrite()) > kStallMs) video_->Republish(now);
  }
}

}  // namespace brenic::engine::media
