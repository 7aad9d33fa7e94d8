// IAudioSource: every sound input of the engine. A source owns one AudioRing and fills it with
// interleaved float stereo frames on a thread of its own; the mixer drains the ring on
// "audio-mixer". Sources live in a std::shared_ptr co-owned by the host's list and the source's
// mixer channel, so a block still reading the ring stays valid after the host disposed the source.
//
// Threads: Name, Kind and Ring are fixed for the source's life. SampleRate, State and LastError may
// change on the source's thread and are read from any thread. Start, Stop and Dispose come from
// the owner's (command) threads; Stop and Dispose are repeatable and never throw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio/audio_ring.h"

namespace brenic::engine::audio {

enum class AudioSourceState : int32_t { Stopped = 0, Running = 1, Disconnected = 2, Error = 3 };

// The member name in lower case ("stopped", "running", "disconnected", "error").
std::string_view AudioSourceStateName(AudioSourceState state);

class IAudioSource {
 public:
  virtual ~IAudioSource() = default;

  // Unique among the mixer's channels; compared ordinally.
  virtual const std::string& Name() const = 0;
  // "synthetic-audio", "wasapi", "loopback", "network-audio" or "media-audio".
  virtual std::string_view Kind() const = 0;
  // Hz of the frames in the ring; may change while running, readers re-read it every block.
  virtual int32_t SampleRate() const = 0;
  virtual AudioRing& Ring() = 0;
  virtual AudioSourceState State() const = 0;
  // The last failure's text, null while healthy.
  virtual std::shared_ptr<const std::string> LastError() const = 0;
  // Begins producing into the ring; a second call while running does nothing.
  virtual void Start() = 0;
  // Stops producing, waits a bounded time for the thread, leaves State() == Stopped.
  virtual void Stop() noexcept = 0;
  // Stop, then release what the source holds (its memory goes with the last shared_ptr).
  virtual void Dispose() noexcept = 0;
};

}  // namespace brenic::engine::audio
