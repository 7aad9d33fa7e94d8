/*
 * Reads host and process CPU counters and turns the change since a saved mark into percentages.
 * The real source reads the aggregate line of /proc/stat, the process CPU clock and the affinity
 * mask. CpuSampler keeps one snapshot from Mark and compares every Read against it, so Mark must
 * come first for the figures to mean anything.
 */
#include "core/cpu_sampler.h"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <string>

#include "core/mono_clock.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"

namespace brenic::engine {

namespace {

class RealCpuTimes final : public ICpuTimes {
 public:
  std::optional<SystemCpuTimes> SystemTimes() override {
    std::ifstream stat("/proc/stat");
    std::string line;
    // A missing or unreadable file yields no snapshot, and the caller then falls back on its
    // earlier one.
    if (!std::getline(stat, line)) return std::nullopt;
    return ParseProcStatCpuLine(line);
  }
  int64_t ProcessCpuNs() override { return platform::ProcessCpuNs(); }
  int64_t NowTicks() override { return MonoClock::Now(); }
  int LogicalProcessors() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Falls back to one processor on failure or on an empty mask, so the process percentage never
    // divides by zero.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
  }
};

}  // namespace

std::shared_ptr<ICpuTimes> SystemCpuTimesSource() { return std::make_shared<RealCpuTimes>(); }

std::optional<SystemCpuTimes> ParseProcStatCpuLine(std::string_view line) {
  constexpr std::string_view kPrefix = "cpu ";
  // The trailing space admits only the aggregate line, not per-core lines such as cpu0.
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  uint64_t f[8] = {};  // user nice system idle iowait irq softirq steal
  const char* p = line.data() + kPrefix.size();
  const char* end = line.data() + line.size();
  for (int i = 0; i < 8; ++i) {
    while (p < end && *p == ' ') ++p;
    if (p >= end) {
      if (i < 4) return std::nullopt;  // older kernels may stop early; the first four are required
      // Fields that are not present stay zero.
      break;
    }
    auto [next, ec] = std::from_chars(p, end, f[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  const uint64_t user = f[0], nice = f[1], system = f[2], idle = f[3], iowait = f[4], irq = f[5], softirq = f[6],
                 steal = f[7];
  SystemCpuTimes times;
  // For the line "cpu 100 5 50 800 20 0 10 0" this gives Idle 820, Kernel 880 and User 105.
  times.Idle = idle + iowait;
  times.Kernel = system + irq + softirq + steal + idle + iowait;
  times.User = user + nice;
  return times;
}

CpuSampler::CpuSampler(std::shared_ptr<ICpuTimes> times)
    : times_(times ? std::move(times) : SystemCpuTimesSource()) {}

void CpuSampler::Mark() {
  // A failed system reading keeps the previous system mark, while the tick and process marks still
  // move.
  if (auto system = times_->SystemTimes()) mark_system_ = *system;
  mark_ticks_ = times_->NowTicks();
  mark_process_ns_ = times_->ProcessCpuNs();
}

std::pair<double, double> CpuSampler::Read() {
  // Without a fresh system reading the mark itself is used, so the system figure comes out as 0.
  const SystemCpuTimes system = times_->SystemTimes().value_or(mark_system_);
  const int64_t process_ns = times_->ProcessCpuNs();
  const double seconds = MonoClock::ToMs(times_->NowTicks() - mark_ticks_) / 1000.0;

  double process = 0;
  if (seconds > 0) {
    const double process_seconds = static_cast<double>(process_ns - mark_process_ns_) / 1e9;
    // Example: 2 s of process CPU over 1 s on 4 processors gives 50 percent.
    process = process_seconds / seconds / times_->LogicalProcessors() * 100.0;
  }
  // Differences as signed values: a counter that went backwards reads as no time.
  const double kernel = static_cast<double>(static_cast<int64_t>(system.Kernel - mark_system_.Kernel));
  const double user = static_cast<double>(static_cast<int64_t>(system.User - mark_system_.User));
  const double idle = static_cast<double>(static_cast<int64_t>(system.Idle - mark_system_.Idle));
  const double total = kernel + user;
  const double busy = total - idle;
  // Deltas of kernel 880, user 105 and idle 820 give busy 165 of 985, which rounds to 16.8.
  const double system_percent = total > 0 ? busy / total * 100.0 : 0.0;
  return {platform::RoundHalfEven(process, 1), platform::RoundHalfEven(system_percent, 1)};
}

}  // namespace brenic::engine
