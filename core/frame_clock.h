// FrameClock: the thread "render-clock" that wakes once per frame period on an exact rational
// grid (due = epoch + QpcAt(n), never a running sum) and calls the tick handler. Ticks that end
// after the next due time make the clock skip to the first due time after the late tick's end;
// late ticks are never run in a burst. After about two seconds of warm-up it measures wake
// intervals and work times, counts missed ticks and allocated bytes, and describes overruns.
//
// Ownership: the clock thread co-owns its state block (histograms, counters, Stall, Failure and
// the handler), so a Dispose that gives up after its timeout never frees anything under it.
// Threads: Start and Dispose from the owner; the handler runs on "render-clock" only; the
// histograms, counters, Stall, ThreadId and Failure may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/histogram.h"
#include "core/rational.h"
#include "core/tick_handler.h"
#include "platform/base/thread.h"
#include "platform/base/time_source.h"

namespace brenic::engine {

class FrameClock {
 public:
  static constexpr const char* kThreadName = "render-clock";

  // Throws std::invalid_argument when Num <= 0, Den <= 0 or the period rounds to 0 ticks.
  // time: null means real time (tests pass a virtual clock).
  FrameClock(Rational rate, std::shared_ptr<ITickHandler> handler,
             std::shared_ptr<platform::ITimeSource> time = nullptr);
  ~FrameClock();
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;

  // Throws std::logic_error("already started") when a clock thread exists.
  void Start();
  // Sets the stop flag, waits up to DisposeTimeout for the thread, then joins or forgets it.
  // Never throws; fine without Start and when repeated.
  void Dispose() noexcept;
  // Asks the loop to end at its next check, without waiting.
  void RequestStop() noexcept;

  // Set by the owner before Start.
  void SetKeepAliveEnabled(bool enabled);
  bool KeepAliveEnabled() const;
  std::chrono::milliseconds DisposeTimeout{5000};

  Rational Rate() const;
  int64_t WarmUpTicks() const;
  // Ticks with a smaller index are not measured: about two seconds' worth at the rate.
  static int64_t WarmUpTicksFor(Rational rate);
  const Histogram& IntervalMs() const;
  const Histogram& WorkMs() const;
  int64_t MeasuredTicks() const;
  int64_t Missed() const;
  int64_t RenderAllocBytes() const;
  // The latest overrun description, or empty.
  std::string Stall() const;
  uint32_t ThreadId() const;
  // The exception that ended the clock thread, or null.
  std::exception_ptr Failure() const;
  // True while a clock thread still runs (also after a Dispose that timed out): never start a
  // second clock beside it, two render threads cannot share one GL context.
  bool ThreadRunning() const;

  // Thread CPU nanoseconds per millisecond (the "cycles" of the on-CPU figure).
  static double CyclesPerMs();
  // Once per process; no busy wait: thread CPU time is already in nanoseconds.
  static void Calibrate();

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  platform::Thread thread_;
};

}  // namespace brenic::engine
