/*
 * Runs a media stream's streaming thread and the calls that steer it. SetState, Request and
 * SetCurrentType change the shared fields under mu_ and wake the clock. Run pops one request per
 * grid slot, and Deliver fills a Sample from the camera memory, or else from the placeholder, and
 * queues it as an event. Start must come before Request, because Request wakes the clock that
 * Start makes. Shutdown ends the thread first, and only then releases the queued tokens, the event
 * queue and the memory under mu_.
 */
#include "vcam-module/stream_core.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_reader.h"
#include "vcam-module/media_types.h"
#include "vcam-module/placeholder.h"
#include "vcam-module/sample.h"

namespace brenic::vcam::module {

namespace {

// The layout's helpers take a plain clock function: this one reads the stream's clock, set for
// the duration of one call on the calling thread.
thread_local StreamClock* t_clock = nullptr;
// Valid only inside a ClockScope: outside one, t_clock is null.
int64_t ScopedNow() { return t_clock->Now(); }

class ClockScope {
 public:
  // The outer clock is kept and restored in the destructor, so scopes can nest on one thread.
  explicit ClockScope(StreamClock* clock) : previous_(t_clock) { t_clock = clock; }
  ~ClockScope() { t_clock = previous_; }

 private:
  StreamClock* previous_;
};

}  // namespace

StreamCore::StreamCore(StreamOptions options) : options_(std::move(options)) {}

StreamCore::~StreamCore() { Shutdown(); }

bool StreamCore::Start() {
  try {
    clock_ = options_.MakeClock();
    if (!clock_ || !clock_->Ready()) return false;
    std::shared_ptr<StreamCore> self = shared_from_this();
    // The lambda holds self, so the core lives as long as the thread, even if every other owner
    // lets go.
    thread_ = std::thread([self] {
      pthread_setname_np(pthread_self(), "vcam-stream");
      try {
        self->Run();
      } catch (...) {
        // Out of memory at worst: the stream then delivers nothing more; shut-down still works.
      }
      // done_ is set even when Run throws, so Shutdown's wait always ends once the thread has left
      // Run.
      std::lock_guard lock(self->done_mu_);
      self->done_ = true;
      self->done_cv_.notify_all();
    });
    return true;
  } catch (...) {
    return false;
  }
}

void StreamCore::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // A second call returns here and does nothing more.
    if (shutdown_) return;
    shutdown_ = true;
    stop_ = true;
  }
  // The wake ends a Wait at once, so Run sees stop_ without waiting for its deadline or its 1 s
  // timeout.
  if (clock_) clock_->Wake();
  if (thread_.joinable()) {
    // The thread can hold the last reference, so this destructor can run on the thread itself;
    // joining that thread would fail, so it is detached.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      std::unique_lock lock(done_mu_);
      const bool ended = done_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; });
      lock.unlock();
      // A thread stuck past the wait keeps its own reference to this core.
      if (ended) thread_.join(); else thread_.detach();
    }
  }
  // Taken only after the thread is joined or detached, so Deliver cannot be reading the section
  // while it is closed.
  std::lock_guard lock(mu_);
  ReleaseRequests();
  events_->Shutdown();
  section_.Close();
}

bool StreamCore::IsShutdown() {
  std::lock_guard lock(mu_);
  return shutdown_;
}

uint32_t StreamCore::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void StreamCore::ReleaseRequests() {
  // The queue is emptied before any Release runs, so nothing iterates requests_ while tokens are
  // being let go.
  std::deque<IUnknown*> left;
  left.swap(requests_);
  for (IUnknown* token : left) {
    if (token) token->Release();
  }
}

int32_t StreamCore::SetCurrentType(uint32_t index) {
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  if (index >= kCameraTypes.size()) return kInvalidArg;
  current_type_ = index;
  return kOk;
}

int32_t StreamCore::SetState(uint32_t state) {
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  if (state == state_) return kOk;
  if (state == kStreamStopped || state == kStreamPaused) {
    state_ = state;
    ReleaseRequests();
    return events_->Queue(state == kStreamStopped ? kEventStreamStopped : kEventStreamPaused, kOk, 0, nullptr);
  }
  if (state != kStreamRunning) return kInvalidStateTransition;
  const VcamMediaType& type = kCameraTypes[current_type_];
  // Sizes outside 2..1920 by 2..1080 keep the previous size. Odd values are cut to even, as NV12
  // needs: 641 becomes 640.
  if (type.Width >= 2 && type.Width <= 1920 && type.Height >= 2 && type.Height <= 1080) {
    width_ = type.Width & ~1u;
    height_ = type.Height & ~1u;
  }
  // Without the memory (refused, no room, or no valid name) the stream runs on the placeholder.
  if (!section_ && !options_.SectionName.empty()) {
    // Made once, on the first start. A later start reuses it, and a failed Create leaves section_
    // empty.
    section_ = std::move(VcamSection::Create(options_.SectionName).Section);
  }
  Beat();
  // With no deadline, the first request after a start is answered at once.
  next_deadline_ = 0;
  state_ = kStreamRunning;
  return events_->Queue(kEventStreamStarted, kOk, 0, nullptr);
}

int32_t StreamCore::Request(IUnknown* token) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return kShutdown;
    if (state_ != kStreamRunning) return kWrongState;
    try {
      // The push comes before AddRef, so a push that fails on memory leaves the token's count as
      // it was.
      requests_.push_back(token);
    } catch (...) {
      return kOutOfMemory;
    }
    if (token) token->AddRef();
  }
  clock_->Wake();
  return kOk;
}

bool StreamCore::Beat() {
  if (!section_) return false;
  ClockScope scope(clock_.get());
  VcamBeat::Consumer(section_.Header(), width_, height_, ScopedNow);
  return true;
}

void StreamCore::Run() {
  for (;;) {
    std::unique_lock lock(mu_);
    if (stop_) return;
    const bool idle = requests_.empty() || state_ != kStreamRunning;
    const int64_t now = idle ? 0 : clock_->Now();
    // A request is served once now is within kMarginNs of the deadline. With the deadline at 100
    // ms, a request at 99.6 ms is served, and one at 99.4 ms waits.
    if (idle || (next_deadline_ != 0 && now < next_deadline_ - kMarginNs)) {
      const int64_t deadline = idle ? 0 : next_deadline_;
      lock.unlock();
      // The 1000 ms limit wakes the thread at least once a second, so Beat runs while no request
      // arrives.
      clock_->Wait(deadline, 1000);
      lock.lock();
      if (state_ == kStreamRunning && !stop_) Beat();
      continue;
    }
    IUnknown* token = requests_.front();
    requests_.pop_front();
    // The grid keeps its phase unless the request came more than a period late. Deadline 100 ms,
    // now 120 ms: 20 ≤ 33.3, so the next deadline is 133.3 ms. Now 150 ms: 50 > 33.3, so the grid
    // restarts at 150 and the next deadline is 183.3 ms.
    const int64_t base = next_deadline_ != 0 && now - next_deadline_ <= kPeriodNs ? next_deadline_ : now;
    next_deadline_ = base + kPeriodNs;
    lock.unlock();
    Deliver(token);
    if (token) token->Release();
  }
}

void StreamCore::Deliver(IUnknown* token) {
  uint32_t width = 0, height = 0;
  {
    std::lock_guard lock(mu_);
    if (shutdown_ || state_ != kStreamRunning) return;
    width = width_;
    height = height_;
    Beat();
  }
  // NV12 has one full-size luma plane plus chroma at half its size: 640 × 360 × 3 / 2 = 345600
  // bytes.
  const uint32_t bytes = width * height * 3 / 2;
  ComPtr<Sample> sample(Sample::Create(bytes));
  if (!sample) return;
  bool framed = false;
  {
    std::lock_guard lock(mu_);
    if (section_) {
      ClockScope scope(clock_.get());
      // The copy runs under mu_, so Shutdown cannot close the section while the copy reads from
      // it.
      framed = VcamReader::Read(section_, width, height, sample->MutableData(), ScopedNow) == VcamReadStatus::Frame;
    }
  }
  if (!framed) {
    // The placeholder is rebuilt only when the size changes.
    if (placeholder_width_ != width || placeholder_height_ != height) {
      MakePlaceholder(width, height, placeholder_);
      placeholder_width_ = width;
      placeholder_height_ = height;
    }
    std::memcpy(sample->MutableData(), placeholder_.data(), bytes);
  }
  // Now is in nanoseconds, and sample times are in 100-ns units, hence the division by 100.
  sample->Finish(clock_->Now() / 100, kSampleDuration, token);
  std::lock_guard lock(mu_);
  // After shut-down the event queue is gone; the ComPtr still frees the sample.
  if (shutdown_) return;
  events_->Queue(kEventMediaSample, kOk, 0, static_cast<ISample*>(sample.Get()));
}

}  // namespace brenic::vcam::module
