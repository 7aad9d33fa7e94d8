/*
 * Builds the health object from the figures the caller read, adding the frame clock's own figures
 * when a clock is given. It also reads the process's resident memory from procfs. Keys are
 * emplaced in a fixed order, with times rounded to 2 decimals and the rate to 3.
 */
#include "host/health_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "host/document_numbers.h"
#include "platform/base/unique_fd.h"

namespace brenic::engine::host {

namespace json = boost::json;

json::object HealthJson(const HealthFigures& f) {
  const FrameClock* clock = f.Clock;
  json::object o(17);
  o.emplace("fps", Round(f.Fps.Value(), 3));
  o.emplace("ticks", f.Ticks);
  o.emplace("measuredTicks", clock ? clock->MeasuredTicks() : int64_t{0});
  o.emplace("missed", clock ? clock->Missed() : int64_t{0});
  // Without a clock these keys read 0 rather than being left out, so the document always has the
  // same keys.
  o.emplace("renderMsP50", clock ? Round(clock->WorkMs().Percentile(0.50), 2) : 0.0);
  o.emplace("renderMsP99", clock ? Round(clock->WorkMs().Percentile(0.99), 2) : 0.0);
  o.emplace("intervalMsP99", clock ? Round(clock->IntervalMs().Percentile(0.99), 2) : 0.0);
  o.emplace("gpuMsP99", Round(f.GpuMsP99, 2));
  o.emplace("renderAllocBytes", clock ? clock->RenderAllocBytes() : int64_t{0});
  o.emplace("cpu", f.Cpu);
  o.emplace("cpuSystem", f.CpuSystem);
  o.emplace("stepDown", f.StepDown);
  o.emplace("audioLateBlocks", f.AudioLateBlocks);
  o.emplace("gc", 0);
  o.emplace("memMB", f.MemMB);
  o.emplace("gpuMem", f.GpuMem);
  std::string stall = clock ? clock->Stall() : std::string();
  // An empty stall text is written as null.
  if (stall.empty()) {
    o.emplace("stall", nullptr);
  } else {
    o.emplace("stall", std::move(stall));
  }
  return o;
}

double WorkingSetMiB() {
  platform::UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[128] = {};
  // Reads at most 127 bytes, so the zeroed buffer stays terminated for sscanf.
  const ssize_t n = ::read(fd.Get(), text, sizeof text - 1);
  if (n <= 0) return 0;
  unsigned long long size = 0, resident = 0;
  // A missing second field yields 0 rather than a partial figure.
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  // For example, 25600 resident pages of 4096 bytes make 104,857,600 bytes, written 100.0.
  const double bytes = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  return Round(bytes / (1024.0 * 1024.0), 1);
}

}  // namespace brenic::engine::host
