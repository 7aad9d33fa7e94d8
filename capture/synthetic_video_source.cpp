#include "capture/synthetic_video_source.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "core/mono_clock.h"
#include "platform/base/numbers.h"

namespace brenic::engine::capture {

namespace {

constexpr int64_t kWaitSlice = MonoClock::Frequency / 10;  // 100 ms
constexpr double kHungSleepMs = 20;
constexpr uint32_t kMarkerStep = 8;  // pixels per frame
// Every wait of the thread ends within a slice of the stop flag, so the join is bounded by a
// slice plus one frame's work; the bound only guards against a thread that can never end.
constexpr auto kJoinBound = std::chrono::hours(1);

// Absurd clock errors or jitters saturate instead of overflowing the deadline.
int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

SyntheticVideoSource::SyntheticVideoSource(std::string name, const SyntheticOptions& options, Hooks hooks)
    : VideoSourceBase(std::move(name), options.RingSlots),
      options_(options),
      time_(std::move(hooks.Time)),
      picture_(options, std::move(hooks.Wire)),
      random_(static_cast<uint64_t>(static_cast<uint32_t>(options.Seed))) {
  ChangeFormat(picture_.Format());
}

SyntheticVideoSource::~SyntheticVideoSource() { Stop(); }

int64_t SyntheticVideoSource::DueOffset(Rational fps, int64_t n, double clock_ppm) {
  const int64_t nominal = fps.QpcAt(n);
  if (clock_ppm == 0) return nominal;
  return platform::ToInt64(static_cast<double>(nominal) * (1 + clock_ppm * 1e-6));
}

void SyntheticVideoSource::Start() {
  std::lock_guard lock(life_mu_);
  if (thread_.Started() || disposed_) return;
  stop_ = std::make_shared<std::atomic<bool>>(false);
  SetState(SourceState::Starting);
  thread_ = platform::Thread(
      "capture-" + Name(), [this, stop = stop_] { Run(*stop); }, platform::ThreadPriority::AboveNormal);
}

void SyntheticVideoSource::Stop() {
  std::lock_guard lock(life_mu_);
  if (stop_) stop_->store(true);
  thread_.Join(kJoinBound);
  thread_ = platform::Thread();
  SetState(SourceState::Stopped);
}

void SyntheticVideoSource::Dispose() {
  {
    std::lock_guard lock(life_mu_);
    disposed_ = true;  // first, so no Start slips in between the stop and the frees
  }
  VideoSourceBase::Dispose();  // Stop, then the ring
  std::lock_guard lock(life_mu_);
  picture_.Dispose();
}

double SyntheticVideoSource::Uniform() {
  return static_cast<double>(random_() >> 11) * 0x1.0p-53;  // [0, 1)
}

bool SyntheticVideoSource::WaitDue(PrecisionWaiter& waiter, int64_t due, const std::atomic<bool>& stop) {
  platform::ITimeSource& time = waiter.Time();
  while (!stop.load(std::memory_order_acquire)) {
    const int64_t now = time.Now();
    if (due - now <= kWaitSlice) {
      waiter.WaitUntil(due);
      return true;
    }
    time.SleepUntil(now + kWaitSlice);
  }
  return false;
}

void SyntheticVideoSource::Run(const std::atomic<bool>& stop) {
  try {
    const Rational fps = options_.Fps;
    if (fps.Num <= 0 || fps.Den <= 0) throw std::invalid_argument("frame rate must be positive");
    PrecisionWaiter waiter(time_);
    int64_t start = waiter.Time().Now();
    SetState(SourceState::Connected);
    int64_t n = 0;
    while (!stop.load(std::memory_order_acquire)) {
      int64_t due = AddSaturating(start, DueOffset(fps, n, options_.ClockPpm));
      if (options_.JitterMs > 0) {
        due = AddSaturating(due, MonoClock::FromMs((2 * Uniform() - 1) * options_.JitterMs));
      }
      if (due < 0) due = 0;  // long past; keeps due - now in range
      if (!WaitDue(waiter, due, stop)) break;
      const int64_t now = waiter.Time().Now();
      if (stopped_delivering_.load(std::memory_order_relaxed)) {
        // A hung device: still Connected, nothing delivered.
        waiter.Sleep(kHungSleepMs);
        start = now;
        n = 0;
        continue;
      }
      if (options_.StopAfterFrames > 0 && Delivered() >= options_.StopAfterFrames) {
        stopped_delivering_.store(true, std::memory_order_relaxed);
        continue;
      }
      if (options_.DropoutProbability > 0 && Uniform() < options_.DropoutProbability) {
        // Lost on the way: the number and the marker move on, nothing is written.
        ++counter_;
        marker_ += kMarkerStep;
        ++n;
        continue;
      }
      ProduceFrame(now);
      ++n;
    }
  } catch (const std::exception& e) {
    SetState(SourceState::Error, e.what());
  } catch (...) {
    SetState(SourceState::Error, "unknown error");
  }
}

void SyntheticVideoSource::ProduceFrame(int64_t now) {
  const auto ring = Ring();
  const VideoFormat& format = picture_.Format();
  uint8_t* buffer = ring->BeginWrite(format);
  if (!buffer) return;  // ring disposed: the frame is skipped
  ++counter_;
  marker_ += kMarkerStep;
  try {
    picture_.Produce({buffer, static_cast<size_t>(format.BufferSize())}, counter_, marker_);
  } catch (...) {
    // Leave the ring writable, so a restart can deliver again.
    ring->AbortWrite();
    throw;
  }
  ring->EndWrite(now, static_cast<int64_t>(counter_));
  delivered_.fetch_add(1, std::memory_order_relaxed);
  NoteArrival(now, format.Fps);
}

}  // namespace brenic::engine::capture
