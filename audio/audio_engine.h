// AudioEngine: the sound's master clock. Its thread "audio-mixer" produces one 10 ms block of 480
// stereo frames at 48 kHz per period on absolute due times (start + n x period, so waiting never
// drifts), mixes it with its Mixer and hands it with its due time to the block sink. Delays up to
// five periods are caught up back to back; after a longer stall the clock re-anchors and the
// missed blocks are never made.
//
// Threads: Start, Stop and Dispose from the owner (serialised by a mutex). SetBlockSink from any
// thread (a replaced sink may finish its current call; the mixer retires it, so it is never freed
// on "audio-mixer"). The sink and the mixer's Process run on
// "audio-mixer" only. Every run owns its stop flag, and the loop waits at most one period, so
// Stop joins the thread; Start never starts a second thread beside a live one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "audio/loop_thread.h"
#include "audio/mixer.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread_priority.h"
#include "platform/base/time_source.h"

namespace brenic::engine::audio {

// The program block (valid only during the call) and its due time in counter ticks (ns).
using BlockSink = std::function<void(std::span<const float>, int64_t)>;

class AudioEngine {
 public:
  static constexpr const char* kThreadName = "audio-mixer";
  static constexpr int64_t kPeriodNs = 10'000'000;
  static constexpr int32_t kBlockFrames = 480;
  static constexpr int64_t kWarmUpBlocks = 100;
  static constexpr int64_t kMaxCatchUpPeriods = 5;

  // time: the clock to wait on; null means real time (tests pass a virtual clock).
  explicit AudioEngine(std::shared_ptr<platform::ITimeSource> time = nullptr);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Does nothing while running. Throws std::logic_error when a previous run's thread is still
  // alive after a second bounded join (a stuck sink): two mixing threads must never share the DSP.
  void Start();
  // Sets this run's stop flag and joins for up to 2 s; repeatable, also before Start.
  void Stop() noexcept;
  void Dispose() noexcept { Stop(); }

  Mixer& GetMixer() const { return *mixer_; }
  const std::shared_ptr<Mixer>& MixerPtr() const { return mixer_; }
  // Null or an empty function means none.
  void SetBlockSink(BlockSink sink);

  // Blocks after the warm-up whose wake-up came more than one period after their due time.
  int64_t LateBlocks() const;
  // Blocks whose mix or sink threw (the clock kept running).
  int64_t FailedBlocks() const;
  // How the last run's thread priority request was answered.
  platform::PriorityOutcome Scheduling() const;

 private:
  struct Shared;
  static void Loop(Shared& shared, const std::atomic<bool>& stop);

  const std::shared_ptr<Mixer> mixer_;
  const std::shared_ptr<Shared> shared_;  // co-owned by the running thread
  LoopThread thread_;
};

}  // namespace brenic::engine::audio
