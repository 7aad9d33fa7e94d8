// CapturePump: one poll of a capture stream. It drains every packet the device holds into the
// source's ring as float stereo (left and right picked by channel position), then, for loopback
// only, fills silence when nothing came for more than 30 ms: a playback device's monitor delivers
// nothing while it sleeps, and the ring must keep running. Draining comes first: filling first
// would put the elapsed time as zeros in front of the real packets of that time, silence inside
// live sound.
// The device sits behind ICapturePackets so the step can be tested without a sound server.
// Threads: one capture thread. Buffers are allocated at construction; Step allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_ring.h"

namespace brenic::engine::audio {

// The device's packets: 32-bit float frames of Channels() channels.
class ICapturePackets {
 public:
  virtual ~ICapturePackets() = default;
  // The next packet: returns 0 or an error code. bytes == 0: none waiting (no Drop). data ==
  // null with bytes > 0: a hole of that size, read as silence.
  virtual int Peek(const void** data, size_t* bytes) = 0;
  // Releases the packet Peek gave; 0 or an error code.
  virtual int Drop() = 0;
};

class CapturePump {
 public:
  static constexpr int64_t kFillAfterNs = 30'000'000;  // ns without a packet before loopback fills
  static constexpr int32_t kPieceFrames = 4800;        // frames converted or filled per ring write

  // rate: Hz; channels >= 1; left, right: channel indices (< channels); now: counter ticks (ns)
  // of the open, the start of the first silence.
  CapturePump(int32_t rate, int32_t channels, int32_t left, int32_t right, bool loopback, int64_t now);

  // Drains packets into ring (stamped with now) and fills silence as above. Returns 0 or the
  // first error of Peek or Drop (the frames before it are kept).
  int Step(ICapturePackets& packets, AudioRing& ring, int64_t now);

  int64_t FramesDrained() const { return drained_; }
  int64_t FramesFilled() const { return filled_; }

 private:
  void Convert(const float* data, int64_t frames, AudioRing& ring, int64_t stamp);
  void Silence(int64_t frames, AudioRing& ring, int64_t stamp);

  const int32_t rate_;
  const int32_t channels_;
  const int32_t left_;
  const int32_t right_;
  const bool loopback_;
  int64_t last_ = 0;      // ns, the newest packet or fill
  std::vector<float> work_;  // kPieceFrames stereo frames
  int64_t drained_ = 0;
  int64_t filled_ = 0;
};

}  // namespace brenic::engine::audio
