// Timing program (not run by CI): the "snapshot" command through the live engine on the software
// GPU device (1920x1080@30, 4 synthetic inputs): request-to-event ms (the picture is read back
// off the render thread, then encoded and saved as PNG on the delivery thread), and the render
// tick's interval p99 and missed ticks while snapshots are saved and over an equal window after.
// Usage: snapshot_timing [count=20] [folder=/tmp]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "bench/percentile.h"
#include "core/frame_clock.h"
#include "core/histogram.h"
#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "render/video_engine.h"

using namespace brenic::engine;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

namespace {

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// Interval buckets and missed ticks at one moment; the difference of two is one window.
struct TickMark {
  std::vector<int64_t> buckets;
  int64_t missed = 0;
  static TickMark Take(const FrameClock& clock) {
    TickMark m;
    m.buckets.resize(Histogram::kBuckets);
    for (int i = 0; i < Histogram::kBuckets; ++i) m.buckets[i] = clock.IntervalMs().BucketCount(i);
    m.missed = clock.Missed();
    return m;
  }
};

// p99 of the intervals between two marks (bucket upper edges).
double IntervalP99(const TickMark& a, const TickMark& b) {
  int64_t total = 0;
  for (int i = 0; i < Histogram::kBuckets; ++i) total += b.buckets[i] - a.buckets[i];
  const int64_t target = (total * 99 + 99) / 100;
  int64_t running = 0;
  for (int i = 0; i < Histogram::kBuckets; ++i) {
    running += b.buckets[i] - a.buckets[i];
    if (running >= target && target > 0) return (i + 1) * Histogram::kBucketMs;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string folder = std::string(argc > 2 ? argv[2] : "/tmp") + "/brenic-snapshot-timing";
  std::filesystem::create_directories(folder);
  host::ProgramOptions options;
  options.Warp = true;
  options.Inputs = 4;
  host::LiveEngine engine(host::BuildEngineSetup(options));
  std::mutex mu;
  std::condition_variable cv;
  std::string last_file;
  int answers = 0;
  auto subscription = engine.SubscribeEventRaised([&](std::string_view type, const json::object& data) {
    if (type != "snapshot") return;
    std::lock_guard lock(mu);
    if (const auto* error = data.if_contains("error")) std::fprintf(stderr, "failed: %s\n", json::value(*error).as_string().c_str());
    ++answers;
    cv.notify_all();
  });
  engine.Start();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::shared_ptr<FrameClock> clock = engine.Video().Clock();

  std::vector<double> latencies;
  const auto busy_start = Clock::now();
  const TickMark b0 = TickMark::Take(*clock);
  for (int i = 0; i < count; ++i) {
    const json::value args = json::object{{"dir", folder}, {"name", "shot-" + std::to_string(i)}};
    int before;
    {
      std::lock_guard lock(mu);
      before = answers;
    }
    const auto t = Clock::now();
    const auto result = engine.Handle("snapshot", &args);
    if (!result.Ok) {
      std::fprintf(stderr, "snapshot refused: %s\n", result.Code.value_or("").c_str());
      return 1;
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers > before; })) {
      std::fprintf(stderr, "no snapshot event within 60 s\n");
      return 1;
    }
    latencies.push_back(Ms(t));
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const TickMark b1 = TickMark::Take(*clock);
  const double busy_ms = Ms(busy_start);

  // A window as long as the snapshots take, without them.
  const auto quiet_start = Clock::now();
  const TickMark q0 = TickMark::Take(*clock);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(busy_ms)));
  const TickMark q1 = TickMark::Take(*clock);
  const double quiet_ms = Ms(quiet_start);

  engine.Stop();
  engine.Dispose();
  std::filesystem::remove_all(folder);

  std::sort(latencies.begin(), latencies.end());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("snapshot request to event (%d, 1920x1080 PNG): p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", count,
              brenic::bench::Percentile(latencies, 0.5), brenic::bench::Percentile(latencies, 0.99),
              brenic::bench::Percentile(latencies, 1.0));
  std::printf("render tick interval p99: %.2f ms without snapshots (%.0f s), %.2f ms while saving (%.0f s)\n",
              IntervalP99(q0, q1), quiet_ms / 1000, IntervalP99(b0, b1), busy_ms / 1000);
  std::printf("missed ticks: %lld without, %lld while saving (equal windows); load average %.1f\n",
              static_cast<long long>(q1.missed - q0.missed), static_cast<long long>(b1.missed - b0.missed), load[0]);
  return 0;
}
