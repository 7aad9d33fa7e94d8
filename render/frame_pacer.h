// FramePacer: the GPU timing of the compositor's frames and the bound on how far the CPU runs
// ahead of the GPU. Four query sets (index = frame number mod 4), each a fence and a pair of
// GL_TIMESTAMP queries. At the end of frame k the render thread waits for the fence of frame
// k - 2 (so at most three frames are unfinished on the GPU): it polls without blocking, spinning
// 30 pauses between the first 20 polls and sleeping 0.25 ms after that. A failed wait
// (GL_WAIT_FAILED) throws GpuError instead of polling forever.
// GPU time per frame = end - start timestamps of that frame, read without flushing once both
// results are available; desktop GL has no disjoint query, so results count as never disjoint at
// a 1 GHz frequency (llvmpipe's values are CPU time, not GPU time).
// Six marks per frame (start, setup done, draw done, flush done, wait done, end) and the poll
// count give DescribeLastRender. The owner's drawing code marks the first three; End the rest.
// Nothing else waits for the GPU's progress, so the wait shows here and not as draw time.
// A flush (draw done to flush done) or a wait over 100 ms is a slow step: counted here and
// reported to the slow-step sink, so the owner can count it as a render-thread stall.
// Threads: everything on the render thread (its context current), except the histograms and
// counters, which any thread may read. Release deletes the GL objects (render thread); the
// destructor hands what is left to the loader.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/histogram.h"
#include "core/precision_waiter.h"
#include "platform/gl/gl_names.h"

namespace brenic::engine::render {

class FramePacer {
 public:
  static constexpr int kRing = 4;
  static constexpr int kSpinPolls = 20;
  static constexpr int kSpinPauses = 30;
  static constexpr double kSleepMs = 0.25;
  static constexpr double kSlowMs = 100.0;

  // One non-blocking poll of a fence (glClientWaitSync(sync, 0, 0) unless a test injects one).
  using Poll = std::function<GLenum(GLsync)>;
  // Marks in counter ticks (tests inject them).
  using Clock = std::function<int64_t()>;

  // Told of each slow step, on the render thread.
  using SlowSink = std::function<void()>;

  explicit FramePacer(Poll poll = nullptr, Clock clock = nullptr, SlowSink slow = nullptr);
  ~FramePacer();
  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

  // The steps of one frame, in order.
  void Begin();
  void SetupDone();
  void DrawDone();
  // Fences and flushes this frame, waits for the frame two before it, reads that frame's time.
  // Throws GpuError when the wait fails.
  void End();

  // "setup 0.1, draw 2.3, flush 0.0, gpuWait 1.2 (3 polls), readback 0.5"; empty before a frame.
  std::string DescribeLastRender() const;
  static std::string Describe(const std::array<int64_t, 6>& marks, int polls);

  const Histogram& GpuMs() const { return gpu_ms_; }
  const Histogram& WaitMs() const { return wait_ms_; }
  // Flush or wait steps over 100 ms.
  int64_t SlowSteps() const { return slow_steps_.load(std::memory_order_relaxed); }
  int64_t Frames() const { return frames_; }
  // Fences of frames whose completion has not been seen yet (at most three after End).
  int Unfinished() const;
  void Release();

 private:
  struct Set {
    GLsync fence = nullptr;
    GLuint start = 0;
    GLuint end = 0;
    bool timed = false;  // both timestamps issued and not read yet
    bool done = false;   // the fence was seen signalled
  };
  int64_t Now() const;
  void CountSlow();
  void Wait(Set& set);
  void ReadTime(Set& set);

  Poll poll_;
  Clock clock_;
  SlowSink slow_;
  PrecisionWaiter waiter_;
  std::array<Set, kRing> sets_;
  platform::gl::GlOwner owner_;
  const void* context_ = nullptr;  // the context that made the queries (identity only)
  bool made_ = false;
  int64_t frames_ = 0;
  std::array<int64_t, 6> marks_{};
  int polls_ = 0;
  bool described_ = false;
  Histogram gpu_ms_;
  Histogram wait_ms_;
  std::atomic<int64_t> slow_steps_{0};
};

}  // namespace brenic::engine::render
