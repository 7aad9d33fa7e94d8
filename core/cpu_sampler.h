// CpuSampler: process and whole-system CPU percentages since the last Mark, for the health
// document. System times come from the "cpu" line of /proc/stat (host-wide), process time from
// CLOCK_PROCESS_CPUTIME_ID, the processor count from the affinity mask. The readings sit behind
// ICpuTimes so tests can feed exact snapshots. Used by the live engine's one-second timer only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace brenic::engine {

// System times in the design's sense: kernel includes idle.
struct SystemCpuTimes {
  uint64_t Idle = 0;
  uint64_t Kernel = 0;
  uint64_t User = 0;
};

class ICpuTimes {
 public:
  virtual ~ICpuTimes() = default;
  virtual std::optional<SystemCpuTimes> SystemTimes() = 0;
  virtual int64_t ProcessCpuNs() = 0;
  virtual int64_t NowTicks() = 0;  // counter ticks
  virtual int LogicalProcessors() = 0;
};

// The real readings.
std::shared_ptr<ICpuTimes> SystemCpuTimesSource();
// Maps one /proc/stat "cpu" line: kernel = system+irq+softirq+steal+idle+iowait,
// user = user+nice, idle = idle+iowait (guest and guest_nice are already in user and nice).
std::optional<SystemCpuTimes> ParseProcStatCpuLine(std::string_view line);

class CpuSampler {
 public:
  explicit CpuSampler(std::shared_ptr<ICpuTimes> times = nullptr);

  void Mark();
  // (process %, system %) since the last Mark, each rounded to 1 decimal; the mark stays.
  std::pair<double, double> Read();

 private:
  std::shared_ptr<ICpuTimes> times_;
  SystemCpuTimes mark_system_{};
  int64_t mark_ticks_ = 0;
  int64_t mark_process_ns_ = 0;
};

}  // namespace brenic::engine
