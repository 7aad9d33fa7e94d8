// InputRuntime: what the video engine keeps per input between ticks: the last frame taken, the
// counters the inputs document reads, the frozen-run bookkeeping, the delay and the status.
// Written on "render-clock" (the delay from a control thread through SetDelay); every field is
// atomic so the host's documents read it from any thread. The delay is one whole-millisecond
// integer, so its milliseconds and ticks are never seen torn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/input_status.h"
#include "core/video_source.h"

namespace brenic::engine::render {

class InputRuntime {
 public:
  explicit InputRuntime(std::shared_ptr<IVideoSource> source) : source_(std::move(source)) {}
  InputRuntime(const InputRuntime&) = delete;
  InputRuntime& operator=(const InputRuntime&) = delete;

  const std::shared_ptr<IVideoSource>& Source() const { return source_; }
  double DelayMs() const { return delay_ms_.load(std::memory_order_relaxed); }
  // Counter ticks (ns): DelayMs x 1,000,000.
  int64_t DelayTicks() const { return static_cast<int64_t>(delay_ms_.load(std::memory_order_relaxed)) * 1'000'000; }
  void SetDelayMs(int32_t ms) { delay_ms_.store(ms, std::memory_order_relaxed); }

  std::atomic<int64_t> LastSeq{0};
  std::atomic<int64_t> LastArrival{0};  // 0 = no frame yet
  std::atomic<int64_t> LastSourceFrame{-1};
  std::atomic<int64_t> FreshFrames{0};
  std::atomic<int64_t> RepeatedTicks{0};
  std::atomic<int64_t> NoPictureTicks{0};
  std::atomic<int64_t> StatusChanges{0};
  std::atomic<int64_t> FrozenRun{0};
  std::atomic<int64_t> SeenFrozen{0};
  std::atomic<int64_t> SeenReceived{0};
  std::atomic<InputStatus> Status{InputStatus::NoSignal};

 private:
  const std::shared_ptr<IVideoSource> source_;
  std::atomic<int32_t> delay_ms_{0};
};

}  // namespace brenic::engine::render
