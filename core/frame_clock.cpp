/*
 * Runs a fixed-rate tick loop on its own thread and gathers timing figures about it. FrameClock
 * and its loop share one State through a shared_ptr. The loop writes the histograms, the counters,
 * the latest stall text and any failure, and the accessors read them from other threads. Each tick
 * waits for an absolute due time taken from the rate, calls the handler, may send a keep-alive at
 * mid-period and skips the ticks it was too late for. Start may be called only once; Dispose or
 * destruction requests the stop and waits a bounded time for the thread.
 */
#include "core/frame_clock.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "core/mono_clock.h"
#include "core/precision_waiter.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread_name.h"
#include "platform/base/thread_priority.h"

namespace brenic::engine {

namespace {

// A process-wide figure set once by Calibrate; differences in on-CPU nanoseconds are divided by it
// to give the milliseconds shown in stall texts.
std::atomic<double> g_cycles_per_ms{0.0};
std::once_flag g_calibrated;

std::string ErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

struct FrameClock::State {
  Rational rate;
  int64_t warm_up_ticks = 0;
  std::shared_ptr<ITickHandler> handler;
  std::shared_ptr<platform::ITimeSource> time;  // null: real time (the waiter's default)

  Histogram interval_ms;
  Histogram work_ms;
  std::atomic<int64_t> measured_ticks{0};
  std::atomic<int64_t> missed{0};
  std::atomic<int64_t> render_alloc_bytes{0};
  std::atomic<uint32_t> thread_id{0};
  std::atomic<bool> keep_alive{false};
  std::atomic<bool> stop{false};
  // Hold the newest overrun text and the error that ended the loop, each replaced as a whole.
  platform::SharedSlot<std::string> stall;
  platform::SharedSlot<std::exception_ptr> failure;
};

FrameClock::FrameClock(Rational rate, std::shared_ptr<ITickHandler> handler,
                       std::shared_ptr<platform::ITimeSource> time)
    : state_(std::make_shared<State>()) {
  // Rejects a non-positive numerator or denominator, and any rate whose one-frame period is zero
  // counter ticks.
  if (rate.Num <= 0 || rate.Den <= 0 || rate.QpcAt(1) <= 0) {
    throw std::invalid_argument("invalid frame rate " + std::to_string(rate.Num) + "/" + std::to_string(rate.Den));
  }
  Calibrate();
  state_->rate = rate;
  state_->warm_up_ticks = WarmUpTicksFor(rate);
  state_->handler = std::move(handler);
  state_->time = std::move(time);
}

FrameClock::~FrameClock() { Dispose(); }

void FrameClock::Start() {
  if (thread_.Started()) throw std::logic_error("already started");
  // Cleared before the thread exists, so an earlier RequestStop does not end the new loop at once;
  // the lambda holds its own State reference.
  state_->stop.store(false);
  thread_ = platform::Thread(kThreadName, [state = state_] { Loop(state); });
}

void FrameClock::RequestStop() noexcept { state_->stop.store(true); }

void FrameClock::Dispose() noexcept {
  RequestStop();
  // The join is bounded by DisposeTimeout; a thread still running after it keeps using its own
  // State reference.
  thread_.Join(DisposeTimeout);
}

void FrameClock::Loop(const std::shared_ptr<State>& state) {
  using platform::FormatFixed;
  State& s = *state;
  s.thread_id.store(static_cast<uint32_t>(platform::CurrentThreadId()));
  // "Games": real time when permitted, else the highest normal priority as a nice offset.
  platform::ApplyThreadPriority(platform::ThreadPriority::Games);
  PrecisionWaiter waiter(s.time);
  platform::ITimeSource& time = waiter.Time();
  try {
    // The first tick is due a tenth of a second after the loop starts, and every due time is taken
    // from this epoch, so a late wake never shifts later ticks.
    const int64_t epoch = time.Now() + MonoClock::Frequency / 10;
    const int64_t period = s.rate.QpcAt(1);
    int64_t n = 0;
    int64_t last_woke = 0;
    while (!s.stop.load(std::memory_order_relaxed)) {
      const int64_t due = epoch + s.rate.QpcAt(n);
      waiter.WaitUntil(due);
      const int64_t woke = time.Now();
      const bool measured = n >= s.warm_up_ticks;
      // Skipped during warm-up, and also on the very first tick when warm-up is zero, because that
      // tick has no earlier wake.
      if (measured && last_woke != 0) s.interval_ms.Add(MonoClock::ToMs(woke - last_woke));
      last_woke = woke;

      // The per-thread allocation and CPU counters and the process fault count are sampled around
      // the handler call, so an overrun report charges them to this tick.
      const uint64_t alloc_before = platform::ThreadAllocatedBytes();
      const int64_t cpu_before = platform::ThreadCpuNs();
      const uint64_t faults_before = platform::ProcessPageFaults();

      const TickInfo info{n, due, woke, s.rate.PtsAt(n)};
      s.handler->OnTick(info);

      const int64_t after = time.Now();
      const uint64_t bytes = platform::ThreadAllocatedBytes() - alloc_before;
      if (measured) {
        const double work_ms = MonoClock::ToMs(after - woke);
        s.work_ms.Add(work_ms);
        // An overrun is work that took longer than one frame period.
        if (after - woke > period) {
          try {
            const double per_ms = CyclesPerMs();
            const double cpu_ms = per_ms > 0 ? static_cast<double>(platform::ThreadCpuNs() - cpu_before) / per_ms : -1.0;
            // Both counts are cut to 32 bits before the subtraction, so the difference stays
            // correct when the low bits wrap.
            const uint32_t faults = static_cast<uint32_t>(platform::ProcessPageFaults()) - static_cast<uint32_t>(faults_before);
            std::optional<std::string> description;
            try {
              description = s.handler->DescribeLastTick();
            } catch (...) {
              // A throwing description only drops the suffix from the report, not the report
              // itself.
              description.reset();
            }
            std::string text = "tick " + std::to_string(n) + ": work " + FormatFixed(work_ms, 1) + " ms, on-CPU " +
                               FormatFixed(cpu_ms, 1) + " ms, page faults " + std::to_string(faults) +
                               ", GCs 0, GC pause " + FormatFixed(0.0, 1) + " ms";
            if (description) text += "; " + *description;
            s.stall.Store(std::make_shared<const std::string>(std::move(text)));
          } catch (...) {
            // Describing an overrun must never end the clock (bad_alloc included).
          }
        }
        // No collector here: every allocated byte counts.
        if (bytes > 0) s.render_alloc_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
        s.measured_ticks.fetch_add(1, std::memory_order_relaxed);
      }

      if (s.keep_alive.load(std::memory_order_relaxed)) {
        const int64_t mid = due + period / 2;
        // The keep-alive runs only when the tick finished before mid-period, so a late tick gets
        // none.
        if (time.Now() < mid) {
          waiter.WaitUntil(mid);
          s.handler->KeepAlive();
        }
      }

      int64_t next = n + 1;
      const int64_t next_due = epoch + s.rate.QpcAt(next);
      if (after > next_due) {
        // With period 100, next due 200 and work ending at 350, two ticks are skipped and the loop
        // resumes at the tick due at 400.
        const int64_t skipped = (after - next_due) / period + 1;
        // Misses during warm-up are skipped but not counted.
        if (measured) s.missed.fetch_add(skipped, std::memory_order_relaxed);
        next += skipped;
      }
      n = next;
    }
  } catch (...) {
    auto error = std::current_exception();
    // Any exception ends the loop; it is kept for Failure and printed once.
    s.failure.Store(std::make_shared<const std::exception_ptr>(error));
    std::fprintf(stderr, "render-clock stopped: %s\n", ErrorText(error).c_str());
  }
  platform::RevertThreadPriority();
  // The loop was the handler's only user. An owner that keeps its stopped clock for the figures
  // (the video engine, which is also the handler) would otherwise never be freed.
  s.handler.reset();
}

void FrameClock::SetKeepAliveEnabled(bool enabled) { state_->keep_alive.store(enabled); }
bool FrameClock::KeepAliveEnabled() const { return state_->keep_alive.load(); }
Rational FrameClock::Rate() const { return state_->rate; }
int64_t FrameClock::WarmUpTicks() const { return state_->warm_up_ticks; }
int64_t FrameClock::WarmUpTicksFor(Rational rate) {
  // Two seconds' worth of whole frames: 30000/1001 gives 29, so there are 58 warm-up ticks.
  return rate.Den > 0 ? static_cast<int64_t>(rate.Num / rate.Den) * 2 : 0;
}
const Histogram& FrameClock::IntervalMs() const { return state_->interval_ms; }
const Histogram& FrameClock::WorkMs() const { return state_->work_ms; }
int64_t FrameClock::MeasuredTicks() const { return state_->measured_ticks.load(std::memory_order_relaxed); }
int64_t FrameClock::Missed() const { return state_->missed.load(std::memory_order_relaxed); }
int64_t FrameClock::RenderAllocBytes() const { return state_->render_alloc_bytes.load(std::memory_order_relaxed); }
uint32_t FrameClock::ThreadId() const { return state_->thread_id.load(); }
bool FrameClock::ThreadRunning() const { return thread_.Running(); }

std::string FrameClock::Stall() const {
  auto stall = state_->stall.Load();
  // Empty until a measured tick has overrun.
  return stall ? *stall : std::string();
}

std::exception_ptr FrameClock::Failure() const {
  auto failure = state_->failure.Load();
  return failure ? *failure : nullptr;
}

double FrameClock::CyclesPerMs() { return g_cycles_per_ms.load(std::memory_order_relaxed); }

void FrameClock::Calibrate() {
  // Runs once per process, however many clocks are built.
  std::call_once(g_calibrated, [] { g_cycles_per_ms.store(1e6, std::memory_order_relaxed); });
}

}  // namespace brenic::engine
