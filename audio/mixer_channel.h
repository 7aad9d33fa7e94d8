// MixerChannel: one registered audio source in the mixer with its processing chain (drift
// resampler, lip-sync delay, voice clean-up, fader, mute, ducking, meter) and its settings.
//
// Threads: the settings are written by command threads and read by "audio-mixer" at the next
// block (atomics, and a guarded weak reference for DuckUnder: a channel never keeps another
// alive). The processing chain belongs to "audio-mixer" alone; the figures the host reads
// (BufferedMs, Ratio, Underruns, PeakDb, RmsDb) are published into atomics at the end of each
// block. Created by Mixer::Add; co-owned by the mixer's channel array and the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "audio/audio_source.h"
#include "audio/delay_line.h"
#include "audio/drift_resampler.h"
#include "audio/meter.h"
#include "audio/voice_chain.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine::audio {

// Routing of a channel to the headphone (monitor) bus.
enum class MonitorMode : int32_t { Off = 0, Monitor = 1, Only = 2 };

// The member name in lower case ("off", "monitor", "only").
std::string_view MonitorModeName(MonitorMode mode);

class MixerChannel {
 public:
  static constexpr double kMinDb = -96.0;
  static constexpr double kMaxDb = 12.0;
  static constexpr double kDefaultDuckDb = -14.0;

  explicit MixerChannel(std::shared_ptr<IAudioSource> source);
  MixerChannel(const MixerChannel&) = delete;
  MixerChannel& operator=(const MixerChannel&) = delete;

  IAudioSource& Source() const { return *source_; }
  const std::shared_ptr<IAudioSource>& SourcePtr() const { return source_; }

  double FaderDb() const { return fader_db_.load(std::memory_order_relaxed); }
  // Clamped to -96..12; NaN is ignored.
  void SetFaderDb(double db);
  double SyncMs() const { return sync_ms_.load(std::memory_order_relaxed); }
  // Throws std::out_of_range("syncMs must be 0..5000 in M1") outside 0..5000 (NaN included) and
  // changes nothing; otherwise the delay becomes round-half-even(ms x 48) frames.
  void SetSyncMs(double ms);
  int32_t DelayFrames() const { return delay_frames_.load(std::memory_order_relaxed); }
  double DuckDb() const { return duck_db_.load(std::memory_order_relaxed); }
  // Stored as given (the host clamps it); NaN is ignored.
  void SetDuckDb(double db);
  // The channel whose sound lowers this one, or null (also once that channel is removed).
  std::shared_ptr<MixerChannel> DuckUnder() const;
  void SetDuckUnder(const std::shared_ptr<MixerChannel>& source);
  bool Muted() const { return muted_.load(std::memory_order_relaxed); }
  void SetMuted(bool muted) { muted_.store(muted, std::memory_order_relaxed); }
  bool VoiceClean() const { return voice_clean_.load(std::memory_order_relaxed); }
  void SetVoiceClean(bool on) { voice_clean_.store(on, std::memory_order_relaxed); }
  MonitorMode Monitoring() const { return monitoring_.load(std::memory_order_relaxed); }
  void SetMonitoring(MonitorMode mode) { monitoring_.store(mode, std::memory_order_relaxed); }

  // Figures of the last block.
  double BufferedMs() const { return buffered_ms_.load(std::memory_order_relaxed); }
  double Ratio() const { return ratio_.load(std::memory_order_relaxed); }
  int64_t Underruns() const { return underruns_.load(std::memory_order_relaxed); }
  double PeakDb() const { return peak_db_.load(std::memory_order_relaxed); }
  double RmsDb() const { return rms_db_.load(std::memory_order_relaxed); }
  // Set by Mixer::Remove: a removed channel never ducks another.
  bool Removed() const { return removed_.load(std::memory_order_relaxed); }

 private:
  friend class Mixer;

  // "audio-mixer" only: resample, delay, voice chain, gain ramp and meter into work.
  void Mix(std::span<float> work);
  // "audio-mixer" only: the ducking gain for this block; src is the live duck source or null.
  void Duck(const MixerChannel* src, double seconds);

  const std::shared_ptr<IAudioSource> source_;

  // Settings: any thread writes, "audio-mixer" reads at the start of a block.
  std::atomic<double> fader_db_{0.0};
  std::atomic<double> sync_ms_{0.0};
  std::atomic<int32_t> delay_frames_{0};
  std::atomic<double> duck_db_{kDefaultDuckDb};
  std::atomic<bool> muted_{false};
  std::atomic<bool> voice_clean_{false};
  std::atomic<MonitorMode> monitoring_{MonitorMode::Off};
  std::atomic<bool> removed_{false};
  platform::SharedSlot<std::weak_ptr<MixerChannel>> duck_under_;

  // "audio-mixer" only.
  DriftResampler resampler_;
  DelayLine delay_;
  VoiceChain voice_;
  Meter meter_;
  float applied_gain_ = 1.0f;  // gain reached at the end of the last block
  float duck_gain_ = 1.0f;
  float level_ = 0.0f;         // RMS of the last block after fader, mute and ducking
  double duck_hold_ = 0.0;     // s left in which this channel stays ducked

  // Published by "audio-mixer" at the end of each block.
  std::atomic<double> buffered_ms_{0.0};
  std::atomic<double> ratio_{1.0};
  std::atomic<int64_t> underruns_{0};
  std::atomic<double> peak_db_{-120.0};
  std::atomic<double> rms_db_{-120.0};
};

}  // namespace brenic::engine::audio
