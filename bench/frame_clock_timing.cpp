// Timing program for the frame clock on the real clock: wake lateness (woke - due), interval p99,
// missed ticks, the clock thread's CPU share (spin cost) and allocations per tick.
// Usage: frame_clock_timing [seconds=10] [num=60] [den=1] [work_ms=0]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/percentile.h"
#include "core/frame_clock.h"
#include "core/mono_clock.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"

using namespace brenic::engine;

namespace {

// Tick handler that records each tick's woke - due, optionally busy-spins for work_ms to load the
// tick, and samples its thread's CPU time.
class Recorder final : public ITickHandler {
 public:
  // Reserving capacity up front lets OnTick record without reallocating on the clock thread.
  explicit Recorder(double work_ms, size_t capacity) : work_ns_(MonoClock::FromMs(work_ms)) {
    lateness_ns_.reserve(capacity);
  }
  void OnTick(const TickInfo& tick) override {
    // Stops recording once full rather than growing the vector.
    if (lateness_ns_.size() < lateness_ns_.capacity()) lateness_ns_.push_back(tick.Woke - tick.Due);
    if (work_ns_ > 0) {
      const int64_t end = brenic::platform::MonoNowNs() + work_ns_;
      // Busy-wait, so the work counts as CPU time of the clock thread.
      while (brenic::platform::MonoNowNs() < end) {
      }
    }
    // Cumulative CPU time of the calling thread, overwritten each tick, so after the last tick it
    // covers the whole run.
    cpu_ns_ = brenic::platform::ThreadCpuNs();
    if (first_cpu_ns_ == 0) first_cpu_ns_ = cpu_ns_;
  }
  std::optional<std::string> DescribeLastTick() override { return std::nullopt; }
  void KeepAlive() override {}

  std::vector<int64_t> lateness_ns_;
  int64_t work_ns_;
  int64_t cpu_ns_ = 0, first_cpu_ns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const Rational rate{argc > 2 ? std::atoi(argv[2]) : 60, argc > 3 ? std::atoi(argv[3]) : 1};
  const double work_ms = argc > 4 ? std::atof(argv[4]) : 0.0;
  // Room for every expected tick plus 64: 10 s at 60/1 gives 664.
  auto recorder = std::make_shared<Recorder>(work_ms, static_cast<size_t>(seconds * rate.Value() + 64));
  FrameClock clock(rate, recorder);
  const int64_t wall_start = MonoClock::Now();
  clock.Start();
  brenic::platform::SleepForNs(MonoClock::FromMs(seconds * 1000.0));
  // Results are read only after Dispose returns.
  clock.Dispose();
  const double wall_s = MonoClock::ToMs(MonoClock::Now() - wall_start) / 1000.0;
  std::vector<int64_t>& lateness = recorder->lateness_ns_;
  std::sort(lateness.begin(), lateness.end());
  // Percentiles of the sorted lateness in µs; p 1.0 is the maximum.
  const auto us = [&](double p) { return brenic::bench::Percentile(lateness, p) / 1000.0; };
  std::printf("rate %s, work %.1f ms, %.1f s: ticks %zu, measured %lld, missed %lld\n", rate.ToString().c_str(),
              work_ms, wall_s, lateness.size(), static_cast<long long>(clock.MeasuredTicks()),
              static_cast<long long>(clock.Missed()));
  std::printf("woke-due us: p50 %.1f p99 %.1f max %.1f\n", us(0.5), us(0.99), us(1.0));
  std::printf("interval ms: %s\n", clock.IntervalMs().Summary().ToString().c_str());
  std::printf("work ms: %s\n", clock.WorkMs().Summary().ToString().c_str());
  const double cpu_s = static_cast<double>(recorder->cpu_ns_) / 1e9;
  // Whole-run thread CPU over wall time; the work_ms spinning is included.
  std::printf("render-clock CPU: %.1f %% of one core (incl. handler work)\n", cpu_s / wall_s * 100.0);
  std::printf("allocations: %lld bytes over %lld measured ticks (counter %s)\n",
              static_cast<long long>(clock.RenderAllocBytes()), static_cast<long long>(clock.MeasuredTicks()),
              brenic::platform::AllocCounterLinked() ? "linked" : "absent");
  if (!clock.Stall().empty()) std::printf("last stall: %s\n", clock.Stall().c_str());
  return 0;
}
