// VcamBeat: the heartbeats of the virtual camera's shared memory and their freshness, on
// CLOCK_MONOTONIC nanoseconds (both processes must share one time namespace). The engine writes
// frames while the module's beat is younger than 3 s; the module shows them while the engine's
// is at most 1 s old. A beat of 0 (never), below 0, or later than now is stale, so no
// subtraction can overflow. The beat is read before the clock: a beat written in between then
// cannot look like one from the future. Header-only, libc only; any thread.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "output/vcam/vcam_header.h"

namespace brenic::vcam {

class VcamBeat {
 public:
  using Clock = int64_t (*)();

  static constexpr int64_t kConsumerFreshNs = 3'000'000'000;  // now - beat below this
  static constexpr int64_t kProducerFreshNs = 1'000'000'000;  // now - beat at most this

  static int64_t Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  static bool ConsumerFresh(int64_t beat, int64_t now) {
    return beat > 0 && beat <= now && now - beat < kConsumerFreshNs;
  }
  static bool ProducerFresh(int64_t beat, int64_t now) {
    return beat > 0 && beat <= now && now - beat <= kProducerFreshNs;
  }
  // Engine: an application is watching the camera.
  static bool ConsumerFresh(VcamHeader& header, Clock clock = Now) {
    const int64_t beat = Shared(header.ConsumerBeat).load(std::memory_order_acquire);
    return ConsumerFresh(beat, clock());
  }
  // Module: the engine is delivering frames.
  static bool ProducerFresh(VcamHeader& header, Clock clock = Now) {
    const int64_t beat = Shared(header.ProducerBeat).load(std::memory_order_acquire);
    return ProducerFresh(beat, clock());
  }

  // Module: the size it streams, 30 fps, then its beat.
  static void Consumer(VcamHeader& header, uint32_t width, uint32_t height, Clock clock = Now) {
    Shared(header.RequestedWidth).store(width, std::memory_order_relaxed);
    Shared(header.RequestedHeight).store(height, std::memory_order_relaxed);
    Shared(header.RequestedFps).store(kCameraFps, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Shared(header.ConsumerBeat).store(clock(), std::memory_order_release);
  }
};

}  // namespace brenic::vcam
