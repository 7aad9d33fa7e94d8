// VideoEngine: the frame clock's tick handler. Once per frame period on "render-clock" it takes
// each input's newest frame (from its upload thread, or straight from its ring), decides each
// input's status, advances the switcher, has the compositor render program (and preview on the
// ticks the governor and the demand allow; the governor's every 2nd or 4th counts ticks handled,
// not clock indices), runs the snapshot and screens steps, feeds the taps and the thumbnails, and
// once a second feeds the step-down governor.
// - The show goes on: a frame, status handler, tap, thumbnail or render that throws is caught at
//   its own site inside the tick, counted per site and reported on stderr (the first time, then
//   at most once per 10 s with the count); the bookkeeping always runs and the clock keeps going.
//   A frame that fails is never retried (LastSeq moves past it), so a lasting failure ages into
//   NoSignal as a silent source does.
// - Taps and handlers live in SharedSlots: set or cleared from any thread at any time; a tick
//   keeps its own copy of the callable during the call (so a tap holds its target by shared_ptr).
// - Start hands the device's main context from the calling thread to "render-clock" (the first
//   tick takes it; if that fails the clock ends with the failure: no GL call may run without a
//   context). Every tick deletes the framebuffers that outputs freed on other threads queued for
//   that context. Stop waits up to the clock's bound; a clock that does not end keeps the pipes, and
//   Start refuses until it ends. Every source is stopped even when one's Stop throws; the first
//   such exception leaves Stop after the rest of the shut-down ran.
// Ownership: made by std::make_shared (the clock reaches it through a weak link; a running tick
// keeps it alive for the call). The device, compositor and switcher must outlive it. Threads: Start, Stop, Dispose from the owner; SetDelay, the taps,
// the flags and the statistics from any thread; OnTick, DescribeLastTick, KeepAlive on
// "render-clock".
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/frame_clock.h"
#include "core/histogram.h"
#include "core/rational.h"
#include "core/step_down_governor.h"
#include "core/switcher.h"
#include "core/tick_handler.h"
#include "core/video_format.h"
#include "platform/base/shared_slot.h"
#include "platform/gl/gl_texture.h"
#include "render/alloc_probe.h"
#include "render/async_input_pipe.h"
#include "render/frame_pacer.h"
#include "render/input_runtime.h"
#include "render/screen_set.h"
#include "render/snapshot_queue.h"

namespace brenic::engine::render {

class Compositor;
class GpuDevice;

// Environment read once by the constructor (tests pass their own).
struct VideoEngineOptions {
  bool AsyncUpload = true;   // BRENIC_ASYNC_UPLOAD is not "0"
  bool KeepAlive = false;    // BRENIC_KEEPALIVE is "1"
  bool PreviewOnDemand = true;  // BRENIC_PREVIEW_ALWAYS is not "1"
  std::chrono::milliseconds ClockStopTimeout{5000};  // how long Stop waits for the clock
  FramePacer::Poll GpuPoll;  // tests: the pacer's fence poll (null: the real one)
  bool ProbeAllocations = false;  // BRENIC_ALLOC_PROBE is "1"
  static VideoEngineOptions FromEnvironment();
};

class VideoEngine : public ITickHandler, public std::enable_shared_from_this<VideoEngine> {
 public:
  static constexpr int kMaxInputs = 16;
  static constexpr double kStaleAfterMs = 500.0;
  static constexpr int64_t kDelayBudgetBytes = 1'073'741'824;
  static constexpr int32_t kMaxDelayMs = 2000;

  using TextureTap = std::function<void(const platform::gl::GlTexture& texture, int64_t due)>;
  using ThumbnailTapFn = std::function<void(int32_t index, const std::string& scene, const platform::gl::GlTexture&)>;
  using StatusHandler = std::function<void(int32_t input, InputStatus status)>;

  // Where a failure inside the tick was caught.
  enum class Site { Input, Handler, Switcher, Render, ProgramTap, FeedTap, VirtualCamTap, PreviewTap, Thumbnail, kCount };

  // More than 16 sources: std::invalid_argument "at most 16 inputs".
  VideoEngine(GpuDevice& device, Compositor& compositor, std::vector<std::shared_ptr<IVideoSource>> sources,
              Switcher& switcher, Rational fps, VideoEngineOptions options = VideoEngineOptions::FromEnvironment());
  ~VideoEngine() override;
  VideoEngine(const VideoEngine&) = delete;
  VideoEngine& operator=(const VideoEngine&) = delete;

  const std::vector<std::unique_ptr<InputRuntime>>& Inputs() const { return inputs_; }
  // The upload pipes (parallel to Inputs), or null when upload threads are off or stopped.
  std::shared_ptr<const std::vector<std::shared_ptr<AsyncInputPipe>>> Pipes() const { return pipes_.Load(); }

  int AddInputStatusChanged(StatusHandler handler);
  void RemoveInputStatusChanged(int token);

  // Throws std::logic_error while an earlier clock thread still runs.
  void Start(bool start_sources);
  // Repeatable.
  void Stop(bool stop_sources);
  void Dispose() { Stop(true); }

  // Control thread. Returns the delay applied (whole ms, 0..2000, within the ring and memory
  // limits); -1 for an index out of range.
  double SetDelay(int32_t index, double ms);

  // ITickHandler.
  void OnTick(const TickInfo& tick) override;
  std::optional<std::string> DescribeLastTick() override;
  void KeepAlive() override;

  // Taps: set, replace or reset from any thread.
  platform::SharedSlot<TextureTap> ProgramTap;
  // Before each render: the program texture as the previous render left it, with that render's
  // due time (an encoder that starts takes the picture of the moment it was asked for). Never
  // called before the first render, nor after a failed one.
  platform::SharedSlot<TextureTap> HeldProgramTap;
  platform::SharedSlot<TextureTap> FeedTap;
  platform::SharedSlot<TextureTap> VirtualCamTap;
  platform::SharedSlot<TextureTap> PreviewTap;
  platform::SharedSlot<ThumbnailTapFn> ThumbnailTap;
  std::atomic<bool> PreviewOnDemand{true};
  std::atomic<bool> PreviewWanted{false};
  std::atomic<double> ThumbnailsPerSecond{6.0};

  // Snapshots, output windows and GPU timing, stepped right after each render.
  SnapshotQueue& Snapshots() { return snapshots_; }
  ScreenSet& Screens() { return screens_; }
  const FramePacer& Pacer() const { return pacer_; }
  // Per-phase bytes of the first ticks after warm-up (BRENIC_ALLOC_PROBE=1).
  const AllocProbe& Allocations() const { return alloc_probe_; }

  bool AsyncUpload() const { return options_.AsyncUpload; }
  bool KeepAliveOn() const { return options_.KeepAlive; }
  int64_t TickCount() const { return tick_count_.load(std::memory_order_relaxed); }
  int64_t PreviewRenders() const { return preview_renders_.load(std::memory_order_relaxed); }
  int64_t ThumbnailsRendered() const { return thumbnails_.load(std::memory_order_relaxed); }
  int64_t StallPeriods() const { return stall_periods_.load(std::memory_order_relaxed); }
  int64_t Failures(Site site) const { return failures_[static_cast<size_t>(site)].load(std::memory_order_relaxed); }
  const Histogram& WorkMs() const { return work_ms_; }
  const Histogram& InputsMs() const { return inputs_ms_; }
  const Histogram& AfterInputsMs() const { return after_inputs_ms_; }
  // The running clock, or null (statistics: missed ticks, failure).
  std::shared_ptr<FrameClock> Clock() const;
  const StepDownGovernor& Governor() const { return governor_; }

  // Tests: runs on the render thread just before Compositor::Render (a throw there is a failed
  // render).
  void SetRenderHook(std::function<void()> hook);

  // Pure rules, exposed for tests.
  // The status of one input at now (counter ticks); updates its frozen bookkeeping.
  static InputStatus Decide(InputRuntime& input, int64_t now);
  // max(2, the rate to the nearest integer, ties to even); 2 for a rate that is not positive.
  static int64_t FrozenThreshold(Rational rate);
  // The delay SetDelay applies for a requested ms and a source format.
  static int32_t LimitDelay(double ms, const VideoFormat& format);
  // Ring slots a delay needs: ceil(fps x ms / 1000) + 4, 0 without a delay.
  static int32_t ReserveFrames(const VideoFormat& format, int32_t delay_ms);

 private:
  void ReserveFor(InputRuntime& input);
  void TakeInput(size_t index, InputRuntime& input, AsyncInputPipe* pipe, int64_t now);
  void RaiseStatus(int32_t index, InputStatus status);
  void CountFailure(Site site, const char* what);
  template <typename F>
  void Guard(Site site, F&& body);
  void RunTap(Site site, const platform::SharedSlot<TextureTap>& tap, const platform::gl::GlTexture& texture, int64_t due);
  void Thumbnail();
  void Statistics(int64_t n, int64_t now, int64_t inputs_done);

  GpuDevice& device_;
  Compositor& compositor_;
  Switcher& switcher_;
  const Rational fps_;
  const VideoEngineOptions options_;
  std::vector<std::unique_ptr<InputRuntime>> inputs_;
  platform::SharedSlot<std::vector<std::shared_ptr<AsyncInputPipe>>> pipes_;
  platform::SharedSlot<std::vector<std::pair<int, StatusHandler>>> handlers_;
  mutable std::mutex control_mu_;  // Start, Stop, handler list changes
  int next_token_ = 0;     // guarded by control_mu_
  platform::SharedSlot<FrameClock> clock_slot_;  // the render thread's view of clock_
  std::shared_ptr<FrameClock> clock_;  // guarded by control_mu_
  SnapshotQueue snapshots_;
  ScreenSet screens_;
  FramePacer pacer_;
  StepDownGovernor governor_{2, 30};
  AllocProbe alloc_probe_;
  platform::SharedSlot<std::function<void()>> render_hook_;
  int64_t held_due_ = -1;  // render-clock: due time of the program texture's content; -1: none

  // Render thread.
  bool context_taken_ = false;
  double thumb_accumulator_ = 0;
  int32_t thumb_cursor_ = 0;
  std::array<double, 512> second_work_{};
  int32_t second_fill_ = 0;
  int64_t second_begin_ = 0;
  int64_t missed_at_governor_ = 0;
  std::array<int64_t, 6> marks_{};
  int32_t slowest_index_ = -1;
  int64_t slowest_ticks_ = 0;
  int64_t status_event_ticks_ = 0;
  std::array<int64_t, static_cast<size_t>(Site::kCount)> last_report_{};

  Histogram work_ms_;
  Histogram inputs_ms_;
  Histogram after_inputs_ms_;
  std::atomic<int64_t> tick_count_{0};
  std::atomic<int64_t> preview_renders_{0};
  std::atomic<int64_t> thumbnails_{0};
  std::atomic<int64_t> stall_periods_{0};
  std::array<std::atomic<int64_t>, static_cast<size_t>(Site::kCount)> failures_{};
  std::atomic<bool> stuck_{false};
};

}  // namespace brenic::engine::render
