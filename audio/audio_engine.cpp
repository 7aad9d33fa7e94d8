/*
 * Runs the mixing clock. Start launches Loop on a LoopThread that holds a copy of the shared-state
 * pointer, so the mixer, time source, sink slot, block buffer and counters stay alive while the
 * thread runs even if the engine is gone. Each period, Loop waits for an absolute due time, has
 * the mixer fill the one preallocated block and hands it to the current sink. It also updates the
 * late and failed counters, which the accessors read with relaxed loads.
 */
#include "audio/audio_engine.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "audio/denormals.h"
#include "core/precision_waiter.h"

namespace brenic::engine::audio {

// State co-owned by the engine and its running thread; the sink slot and the atomics are the
// members touched from other threads.
struct AudioEngine::Shared {
  std::shared_ptr<Mixer> mixer;
  std::shared_ptr<platform::ITimeSource> time;
  platform::SharedSlot<BlockSink> sink;
  std::vector<float> block = std::vector<float>(static_cast<size_t>(kBlockFrames) * 2);  // "audio-mixer" only
  std::atomic<int64_t> late_blocks{0};
  std::atomic<int64_t> failed_blocks{0};
  std::atomic<platform::PriorityOutcome> scheduling{platform::PriorityOutcome::None};
};

AudioEngine::AudioEngine(std::shared_ptr<platform::ITimeSource> time)
    : mixer_(std::make_shared<Mixer>()), shared_(std::make_shared<Shared>()) {
  shared_->mixer = mixer_;
  shared_->time = time ? std::move(time) : PrecisionWaiter::SystemTime();
}

AudioEngine::~AudioEngine() { Stop(); }

void AudioEngine::Start() {
  thread_.Start(kThreadName, [shared = shared_](const std::atomic<bool>& stop) { Loop(*shared, stop); });
}

void AudioEngine::Stop() noexcept { thread_.Stop(); }

void AudioEngine::SetBlockSink(BlockSink sink) {
  // The loop calls the sink right after the mixer's block, so the mixer's grace covers it.
  mixer_->Retire(shared_->sink.Exchange(sink ? std::make_shared<const BlockSink>(std::move(sink)) : nullptr));
}

int64_t AudioEngine::LateBlocks() const { return shared_->late_blocks.load(std::memory_order_relaxed); }
int64_t AudioEngine::FailedBlocks() const { return shared_->failed_blocks.load(std::memory_order_relaxed); }
platform::PriorityOutcome AudioEngine::Scheduling() const { return shared_->scheduling.load(); }

void AudioEngine::Loop(Shared& s, const std::atomic<bool>& stop) {
  EnableFlushDenormals();
  // "Pro Audio": real time when permitted, else a lower nice value; a refusal is no error.
  s.scheduling.store(platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio));
  PrecisionWaiter waiter(s.time);
  platform::ITimeSource& time = *s.time;
  const std::span<float> block(s.block);
  int64_t start = time.Now();
  int64_t n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    n += 1;
    // Due times come from start, not from the previous wake, so waiting jitter never adds up: with
    // start 0, block 3 is due at 30,000,000 ns whatever block 2's wake was.
    const int64_t due = start + kPeriodNs * n;
    waiter.WaitUntil(due);
    const int64_t wake = time.Now();
    try {
      s.mixer->Process(block);
      const auto sink = s.sink.Load();
      if (sink) (*sink)(block, due);
    } catch (...) {
      // One bad block must not silence the program until restart: count it, keep the clock.
      if (s.failed_blocks.fetch_add(1, std::memory_order_relaxed) == 0) {
        try {
          throw;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "audio-mixer: block failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "audio-mixer: block failed\n");
        }
      }
    }
    // The first 100 blocks are never counted late; after them, a block counts when it woke more
    // than 10 ms past its due time.
    if (n > kWarmUpBlocks && wake - due > kPeriodNs) s.late_blocks.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = time.Now();
    // If the next due time is already more than 50 ms past, start moves so that block n + 1 is due
    // one period from now, and the skipped blocks are never made. Smaller lags leave start alone,
    // so the following due times are already past and the loop runs them back to back.
    if (now - (start + kPeriodNs * (n + 1)) > kMaxCatchUpPeriods * kPeriodNs) start = now - kPeriodNs * n;
  }
  // Undoes the priority change made at the top of Loop before the thread exits.
  platform::RevertThreadPriority();
}

}  // namespace brenic::engine::audio
