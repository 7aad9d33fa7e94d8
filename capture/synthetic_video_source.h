// SyntheticVideoSource: a video input that needs no hardware. Its thread "capture-<name>" paints
// test frames (SyntheticPicture) into the source's FrameRing at the configured rate, with the
// timing faults of real capture devices: jitter, dropped frames, a slow or fast clock, a device
// that hangs after a number of frames, and the MJPEG wire. Each frame carries its frame number
// (FrameCode) and a marker that moves 8 pixels per frame, lost frames included.
//
// Threads: Start, Stop and Dispose on command threads (serialised by a lock); the capture thread
// alone writes the ring, the picture and the counters; any thread reads the getters.
// Stop sets the run's own stop flag and joins the thread fully: every wait of the thread is cut
// into slices of at most 100 ms that end early on the flag, so the join is short even at a slow
// rate, and no second thread ever starts beside a live one.
// Owners call Dispose before dropping the source; the destructor only stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "capture/synthetic_options.h"
#include "capture/synthetic_picture.h"
#include "core/precision_waiter.h"
#include "core/video_source_base.h"
#include "platform/base/thread.h"
#include "platform/base/time_source.h"

namespace brenic::engine::capture {

class SyntheticVideoSource final : public VideoSourceBase {
 public:
  // What tests replace: the time source the thread reads and waits on (null: real time) and the
  // MJPEG wire (null: untouched).
  struct Hooks {
    std::shared_ptr<platform::ITimeSource> Time;
    SyntheticPicture::WireTap Wire;
  };

  // Applies the options' format and paints the picture. Throws on a size the ring refuses, a
  // picture the MJPEG wire cannot encode, or a ring of fewer than 3 slots.
  SyntheticVideoSource(std::string name, const SyntheticOptions& options, Hooks hooks = {});
  ~SyntheticVideoSource() override;

  std::string Kind() const override { return "synthetic"; }
  // Starts the capture thread; nothing when one exists (also one that ended in Error: Stop
  // first) or after Dispose.
  void Start() override;
  // Stops and joins the thread; state Stopped. Repeatable.
  void Stop() override;
  // Stops, disposes the ring, then frees the picture's buffers and codec. Repeatable.
  void Dispose() override;

  // The options with the applied format; fixed after construction.
  const SyntheticOptions& Options() const { return options_; }
  std::string Describe() const { return options_.Describe(); }
  // Frames written into the ring since construction.
  int64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }

  // Counter-tick offset of frame n from the start: QpcAt(n) stretched by (1 + ppm x 1e-6) and
  // truncated, exact integer arithmetic when ppm is 0.
  static int64_t DueOffset(Rational fps, int64_t n, double clock_ppm);

 private:
  // Capture thread.
  void Run(const std::atomic<bool>& stop);
  // Waits until due in slices that end early on stop; false when stopped.
  bool WaitDue(PrecisionWaiter& waiter, int64_t due, const std::atomic<bool>& stop);
  void ProduceFrame(int64_t now);
  double Uniform();

  const SyntheticOptions options_;
  const std::shared_ptr<platform::ITimeSource> time_;  // null: real time

  // Capture thread only (and the constructor / Dispose while no thread runs).
  SyntheticPicture picture_;
  std::mt19937_64 random_;
  uint32_t counter_ = 0;  // frame number; wraps, as FrameCode keeps 24 bits
  uint32_t marker_ = 0;   // pixels along the marker's path; wraps

  std::atomic<int64_t> delivered_{0};
  std::atomic<bool> stopped_delivering_{false};  // set once StopAfterFrames is reached

  std::mutex life_mu_;                      // serialises Start, Stop and Dispose
  platform::Thread thread_;                 // guarded by life_mu_
  std::shared_ptr<std::atomic<bool>> stop_;  // guarded by life_mu_; a fresh flag for every run
  bool disposed_ = false;                   // guarded by life_mu_
};

}  // namespace brenic::engine::capture
