// DecodeSession: one decode run of one media file: an ffmpeg child that decodes from a start
// position at a speed, writing pictures already fitted to the canvas on stdout and float stereo
// sound into a private FIFO, and two threads ("media-video <name>", "media-audio <name>",
// above normal) that read both and hand them to the sink on one SessionClock: each picture when
// it is due, each sound chunk 40 ms before. Every cue, seek, speed change and restart is a new
// session; pausing stops the clock and keeps the session (ffmpeg blocks on its full pipe).
//
// The end is the picture thread's to report (once, through ISessionSink::Ended): after stdout
// ends it waits up to 3 s for ffmpeg's exit (failed on a nonzero code), then for the sound
// thread to drain the pipe, so a sound tail is played before the end. A child that exits before
// opening the sound pipe ends the sound thread's wait instead of hanging it. Without pictures
// the frame count follows the sound.
//
// Threads: the owner (the player, under its lock) constructs, pauses, resumes and stops; Join
// runs after that lock is released, since the picture thread may be waiting for it to report
// the end. Only the threads and Stop reap ffmpeg, one at a time. The threads co-own the state:
// a join that gives up after 2 s leaves nothing to be freed under them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/decode_args.h"
#include "media/session_sink.h"
#include "platform/base/thread.h"
#include "platform/base/time_source.h"

namespace brenic::engine::media {

struct SessionParams {
  std::string name;       // the player's, for thread names
  std::string ffmpeg;     // executable path
  DecodeRequest request;  // audio_url is filled in by the session
  bool paused = false;
  platform::ITimeSource* time = nullptr;  // null: the system clock
};

class DecodeSession {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr double kSoundLeadMs = 40;
  static constexpr size_t kMaxErrorText = 2000;

  // Makes the sound pipe (when the file has sound), starts ffmpeg and both threads. Throws
  // platform::SpawnError or std::system_error; nothing is left behind then.
  DecodeSession(std::shared_ptr<ISessionSink> sink, SessionParams params);
  DecodeSession(const DecodeSession&) = delete;
  DecodeSession& operator=(const DecodeSession&) = delete;
  // Stop, then Join.
  ~DecodeSession();

  // Unique for the process's life; identifies the session in ISessionSink::Ended.
  uint64_t Id() const { return id_; }
  double StartAt() const { return start_; }
  double Speed() const { return speed_; }
  // Pictures published so far (without pictures: the sound's position in canvas frames).
  int64_t FramesShown() const;
  // The counter behind FramesShown, for readers that must not touch the session (it may be gone).
  std::shared_ptr<const std::atomic<int64_t>> FramesCounter() const;
  void Pause();
  void Resume();
  bool Paused() const;

  // Ends the session: no Ended afterwards, waits cut, ffmpeg's group killed. Repeatable.
  void Stop();
  // Waits up to 2 s for the picture thread, then 2 s for the sound thread.
  void Join();

  pid_t Pid() const;
  // The private folder of the sound pipe; empty without sound.
  std::string PipeFolder() const;

 private:
  struct Shared;
  static void VideoLoop(Shared& s);
  static void AudioLoop(Shared& s);

  const uint64_t id_;
  const double start_;
  const double speed_;
  std::shared_ptr<Shared> shared_;
  platform::Thread audio_;
  platform::Thread video_;
};

}  // namespace brenic::engine::media
