// Shared set-up of the GPU benchmarks: one headless software device for the whole program and
// per-iteration timing with percentiles reported as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/mono_time.h"
#include "render/gpu_device.h"

namespace brenic::bench {

inline engine::render::GpuDevice& Device() {
  static auto* device = [] {
    engine::render::GpuDeviceOptions options;
    options.Display = platform::gl::DisplayKind::Headless;
    return new engine::render::GpuDevice(0, true, options);
  }();
  return *device;
}

// Collects per-iteration microseconds and reports p50/p99.
class Samples {
 public:
  void Add(int64_t ns) { us_.push_back(static_cast<double>(ns) / 1000.0); }
  void Report(benchmark::State& state, const char* prefix = "") {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    auto at = [&](double q) { return us_[std::min(us_.size() - 1, static_cast<size_t>(q * static_cast<double>(us_.size())))]; };
    state.counters[std::string(prefix) + "p50_us"] = at(0.50);
    state.counters[std::string(prefix) + "p99_us"] = at(0.99);
  }

 private:
  std::vector<double> us_;
};

}  // namespace brenic::bench
