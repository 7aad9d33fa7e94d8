// StreamCore: everything of a media stream that its streaming thread touches: state, request
// queue, grid deadline, stream size, placeholder, the camera memory and the event queue. The
// thread co-owns it (shared_ptr), so a thread that outlives the 5 s shut-down wait still finds
// its memory; the camera memory is only touched under mu_, so shut-down never unmaps it under a
// copy. The face (MediaStream) and the source call the public members from any thread; the
// streaming thread is "vcam-stream". Lock order: the source's lock, then mu_.
//
// Pacing: one sample per request on a 30 Hz grid with a 0.5 ms early margin. The grid keeps its
// phase while requests keep up and restarts at the current time after a gap of more than one
// period. The consumer's beat is written at every delivery and at least once a second while
// running, so the engine knows someone watches.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "output/vcam/vcam_section.h"
#include "vcam-module/com_ptr.h"
#include "vcam-module/event_queue.h"
#include "vcam-module/stream_options.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  static constexpr int64_t kPeriodNs = 33'333'333;
  static constexpr int64_t kMarginNs = 500'000;
  static constexpr int64_t kSampleDuration = 333'333;  // 100-ns units

  explicit StreamCore(StreamOptions options);
  ~StreamCore();
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // Makes the clock and starts the thread; false when either fails.
  bool Start();
  // Stops the thread (waits up to 5 s), releases tokens, events and the camera memory. Twice is fine.
  void Shutdown();

  std::recursive_mutex& Mutex() { return mu_; }
  const std::shared_ptr<EventQueue>& Events() { return events_; }
  bool IsShutdown();
  uint32_t State();
  int32_t SetState(uint32_t state);
  int32_t Request(IUnknown* token);
  int32_t SetCurrentType(uint32_t index);

 private:
  void Run();
  bool Beat();  // under mu_
  void Deliver(IUnknown* token);
  void ReleaseRequests();  // under mu_

  std::recursive_mutex mu_;
  StreamOptions options_;
  std::unique_ptr<StreamClock> clock_;  // set before the thread starts, then read-only
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  uint32_t state_ = kStreamStopped;             // guarded by mu_
  bool shutdown_ = false;                       // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  std::deque<IUnknown*> requests_;              // guarded by mu_; one reference each, may be null
  int64_t next_deadline_ = 0;                   // guarded by mu_; ns, CLOCK_MONOTONIC; 0 = none
  uint32_t current_type_ = 0;                   // guarded by mu_
  uint32_t width_ = 1920, height_ = 1080;       // guarded by mu_
  VcamSection section_;                         // guarded by mu_
  std::vector<uint8_t> placeholder_;            // streaming thread only
  uint32_t placeholder_width_ = 0, placeholder_height_ = 0;  // streaming thread only
  std::thread thread_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mu_
};

}  // namespace brenic::vcam::module
