// ISessionSink: where a decode session delivers its output. The player's sink passes frames to
// its video face, sound to its audio face's ring and the end to the player; tests record
// everything instead.
// Threads: Frame and Ended on the session's "media-video" thread, Sound on "media-audio". The
// sink is co-owned by the session's threads and may outlive the session object.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brenic::engine::media {

class ISessionSink {
 public:
  virtual ~ISessionSink() = default;
  // One decoded picture of the face's format; time in ns.
  virtual void Frame(std::span<const uint8_t> frame, int64_t time) = 0;
  // Whole stereo frames, interleaved floats at 48 kHz.
  virtual void Sound(std::span<const float> samples, int64_t time) = 0;
  // Once, when the session ended by itself: failed with the masked error text, or the end of the
  // file. session_id: DecodeSession::Id. Stop prevents a report, except one that was already
  // under way: a receiver that stops sessions tells a stale report by the id.
  virtual void Ended(uint64_t session_id, bool failed, const std::string& text) = 0;
};

}  // namespace brenic::engine::media
