// MonitorPeriod: one device period of the headphone output. It reads 48 kHz monitor frames from
// the ring, converts them to the device's rate by linear interpolation (step = 48,000 / device
// rate x (1 + correction)), applies the volume and writes left and right at the device's
// front-left and front-right channels (MONO takes both; zeros elsewhere).
// - The frames read beyond the ones played (the interpolation's look-ahead) stay at the front of
//   the work buffer for the next period: dropping them loses frames every period.
// - A starved ring plays the held frame (the last one consumed) times the volume.
// - Trim cuts a backlog above 120 ms back to 40 ms; the correction comes from the caller's
//   DriftController, fed with LevelMs, so the period step stays a pure function of its inputs.
// - After Open, the held frame plays (filling the empty device buffer) until a period ends with
//   at least 40 ms in the ring; any excess is skipped then, so every open starts with the same
//   40 ms margin whatever the backlog.
// Not thread-safe: the output thread only. Buffers are allocated at construction.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/audio_ring.h"

namespace brenic::engine::audio {

class MonitorPeriod {
 public:
  static constexpr int32_t kSourceRate = 48000;
  static constexpr int32_t kWorkFrames = 48000;
  static constexpr int32_t kTrimAboveFrames = 5760;  // 120 ms
  static constexpr int32_t kLevelFrames = 1920;      // 40 ms

  // device_rate: Hz; channels >= 1; left, right: channel indices below channels.
  MonitorPeriod(int32_t device_rate, int32_t channels, int32_t left, int32_t right);

  // A device (re)opened: forget the work buffer and level the ring before reading again.
  void Open();
  // Cuts a backlog above 120 ms back to 40 ms. True when it cut.
  bool Trim(AudioRing& ring);
  // Frames waiting to be played (ring plus unplayed work frames), in ms at 48 kHz.
  double LevelMs(const AudioRing& ring) const;
  // True until the ring held 40 ms after Open.
  bool Leveling() const { return leveling_; }

  // Fills out with frames device frames (frames x channels floats).
  void Render(AudioRing& ring, float* out, int32_t frames, float volume, double correction);

  // Periods that ran out of frames and played the held frame.
  int64_t ShortReads() const { return short_reads_; }
  int64_t Trims() const { return trims_; }

 private:
  const int32_t device_rate_;
  const int32_t channels_;
  const int32_t left_;
  const int32_t right_;
  std::unique_ptr<float[]> work_;  // kWorkFrames stereo frames
  int32_t filled_ = 0;             // frames held in work_
  double position_ = 0.0;          // fractional read position in work_
  float held_[2] = {0.0f, 0.0f};
  bool leveling_ = true;
  int64_t short_reads_ = 0;
  int64_t trims_ = 0;
};

}  // namespace brenic::engine::audio
