// Mixer: turns every registered audio source into one 48 kHz float stereo program block per call
// (fader, mute, ducking, lip-sync, voice clean-up, master gain, limiter, meters) and, when a sink
// is installed and a channel is routed to it, a second block for the headphone monitor.
//
// Threads: Process runs only on "audio-mixer" and takes no mixer lock: it copies the channel
// array and the monitor sink out once per block and works on those. Add, Remove and
// CollectRetired run on command threads under mu_ and publish a whole new array; Find, Channels,
// the setters and the figures may be called from any thread. Add, Remove, SetMonitorSink, Retire
// and CollectRetired free what has expired on the calling thread.
// Lifetime: nothing is freed on "audio-mixer". Every replaced array (with the channels Remove
// took out) and every replaced sink goes to a retire list that command threads clear once the
// mixer has finished two blocks past the swap, so a channel's destructor (a 1.9 MB delay line,
// maybe a source that joins its thread) or a sink's never runs on the mixing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "audio/limiter.h"
#include "audio/meter.h"
#include "audio/mixer_channel.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine::audio {

using ChannelList = std::vector<std::shared_ptr<MixerChannel>>;
// Receives the monitor bus (post-fader, no master gain, no limiter) on "audio-mixer"; the memory
// is valid only during the call. Must return quickly.
using MonitorSink = std::function<void(std::span<const float>)>;

class Mixer {
 public:
  static constexpr int32_t kRate = 48000;
  static constexpr int32_t kMaxFrames = 480;

  Mixer();
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Appends a channel for source (throws std::invalid_argument for null).
  std::shared_ptr<MixerChannel> Add(std::shared_ptr<IAudioSource> source);
  // Takes out every channel whose source is called name (ordinal) and flags it removed. It does
  // not clear other channels' DuckUnder: a removed duck source simply counts as unset.
  void Remove(std::string_view name);
  // The first channel called name, or null.
  std::shared_ptr<MixerChannel> Find(std::string_view name) const;
  // The current array (never null).
  std::shared_ptr<const ChannelList> Channels() const;
  // Frees retired arrays, channels and sinks whose grace period has passed; also done by Add,
  // Remove, SetMonitorSink and Retire.
  void CollectRetired();
  // Retired arrays and sinks still held (diagnostics and tests).
  size_t RetiredCount() const;
  // Keeps held (null: nothing) until the mixer has finished two blocks from now. For what a
  // thread that calls Process, or calls on right after it, may still hold a copy of.
  void Retire(std::shared_ptr<const void> held);

  double MasterDb() const { return master_db_.load(std::memory_order_relaxed); }
  // Clamped to -96..12; NaN is ignored.
  void SetMasterDb(double db);
  // Null or an empty function means none. A replaced sink may still finish its current call; it
  // is retired, so it is never freed on "audio-mixer".
  void SetMonitorSink(MonitorSink sink);

  // Mixes one block in place: whole frames, at most kMaxFrames (std::invalid_argument otherwise).
  void Process(std::span<float> block);

  // Blocks finished so far.
  int64_t Blocks() const { return blocks_.load(); }
  double MasterPeakDb() const { return master_peak_db_.load(std::memory_order_relaxed); }
  double MasterRmsDb() const { return master_rms_db_.load(std::memory_order_relaxed); }
  float LimiterGain() const { return limiter_gain_.load(std::memory_order_relaxed); }

 private:
  struct Retired {
    int64_t free_after;  // block count from which nothing can use it any more
    std::shared_ptr<const void> held;
  };
  // Under mu_: publishes list and retires the old array.
  void Publish(std::shared_ptr<const ChannelList> list);
  // Under mu_.
  void RetireLocked(std::shared_ptr<const void> held);
  std::vector<Retired> TakeExpired();

  mutable std::mutex mu_;                  // serialises Add/Remove and guards retired_
  platform::SharedSlot<ChannelList> channels_;
  std::vector<Retired> retired_;           // guarded by mu_
  platform::SharedSlot<MonitorSink> monitor_sink_;
  std::atomic<double> master_db_{0.0};     // dB, any thread writes

  // "audio-mixer" only.
  std::vector<float> work_;                // one block
  std::vector<float> monitor_;             // one block
  Limiter limiter_;
  Meter master_meter_;
  float master_gain_ = 1.0f;               // ramp state

  // Published by "audio-mixer".
  std::atomic<int64_t> blocks_{0};
  std::atomic<double> master_peak_db_{-120.0};
  std::atomic<double> master_rms_db_{-120.0};
  std::atomic<float> limiter_gain_{1.0f};
};

}  // namespace brenic::engine::audio
