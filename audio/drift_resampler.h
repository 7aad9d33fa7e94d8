// DriftResampler: takes a channel's source frames (any rate, a clock that runs a little fast or
// slow) from its ring and produces 48 kHz frames, holding about 40 ms buffered with a PI
// controller on the playback rate (Catmull-Rom interpolation). It waits for 40 ms before it plays,
// cuts back a backlog above 260 ms in one go, and restarts the wait after an underrun.
//
// Not thread-safe: one per mixer channel, used only on "audio-mixer". Fixed storage (8,192 source
// frames); Process allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "audio/audio_ring.h"
#include "audio/drift_controller.h"

namespace brenic::engine::audio {

class DriftResampler {
 public:
  static constexpr int32_t kBufferFrames = 8192;
  static constexpr int32_t kOutputRate = 48000;
  static constexpr double kTargetMs = DriftController::kTargetMs;
  static constexpr double kMaxCorrection = DriftController::kMaxCorrection;

  explicit DriftResampler(int32_t source_rate);
  DriftResampler(const DriftResampler&) = delete;
  DriftResampler& operator=(const DriftResampler&) = delete;

  // Fills output (whole frames) at 48 kHz. True when every frame came from source audio, false
  // when some or all of it is silence.
  bool Process(AudioRing& ring, std::span<float> output);
  // A new source rate: empties the buffer and waits for 40 ms again; Underruns is kept.
  void Reset(int32_t source_rate);

  int32_t SourceRate() const { return source_rate_; }
  double Ratio() const { return ratio_; }            // 1 + current rate correction
  double BufferedMs() const { return buffered_ms_; }  // last measured, ms
  int64_t Underruns() const { return underruns_; }
  bool Primed() const { return primed_; }

 private:
  double Measure(const AudioRing& ring);
  void Discard(AudioRing& ring);

  std::unique_ptr<float[]> buffer_;  // kBufferFrames stereo frames
  int32_t filled_ = 0;               // frames held in buffer_
  double position_ = 1.0;            // source frames into buffer_
  int32_t source_rate_;              // Hz
  DriftController controller_;
  double ratio_ = 1.0;
  double buffered_ms_ = 0.0;
  int64_t underruns_ = 0;
  bool primed_ = false;
};

}  // namespace brenic::engine::audio
