// Meter cadence: runs the server's meter loop with one listening client for N seconds (default
// 60) and reports how many ticks called Meters() and how late each was after its 50 ms boundary.
// Usage: meter_cadence_timing [seconds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/percentile.h"
#include "control/control_server.h"
#include "control/testing/fake_engine.h"
#include "control/tests/ws_test_client.h"
#include "platform/base/mono_time.h"

namespace {

using brenic::platform::MonoNowNs;

class TimedEngine : public brenic::engine::control::testing::FakeEngine {
 public:
  // The timestamp is taken before delegating, so it marks when the server's loop made the call,
  // not when the fake engine finished building its meters.
  boost::json::object Meters() override {
    const int64_t now = MonoNowNs();
    {
      std::lock_guard lock(mu_);
      ticks_.push_back(now);
    }
    return FakeEngine::Meters();
  }
  // Returns a copy taken under the lock, so main can iterate it while the server thread may still
  // be appending.
  std::vector<int64_t> Ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> ticks_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string token = "timing-token-0123456789";
  TimedEngine engine;
  // The client connects to whatever port Port() reports after Start(), not to the 0 passed here.
  brenic::engine::control::ControlServer server(engine, token, 0);
  server.Start();
  brenic::engine::control::testing::WsTestClient client(server.Port());
  if (!client.Authenticate(token)) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  // Keeps draining frames so the server sees a client that is actually listening; the bounded read
  // lets the loop notice stop between frames.
  std::thread reader([&] {
    while (!stop.load()) client.ReadFrame(50);
  });
  const int64_t start = MonoNowNs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t end = MonoNowNs();
  // The server is disposed before the reader stops, so the client keeps reading until the meter
  // loop ends.
  server.Dispose();
  stop.store(true);
  reader.join();

  constexpr int64_t kPeriod = 50'000'000;
  std::vector<int64_t> lateness;
  for (int64_t t : engine.Ticks()) {
    // Only ticks inside the sleep window count, and lateness is the offset past the last multiple
    // of 50 ms on the monotonic clock, e.g. a tick at 1,234,567,890 ns gives 34,567,890 ns,
    // reported as 34.568 ms.
    if (t >= start && t < end) lateness.push_back(t % kPeriod);
  }
  std::sort(lateness.begin(), lateness.end());
  const auto at = [&](double p) { return brenic::bench::Percentile(lateness, p) / 1e6; };
  // The expected count is seconds × 20 ticks, e.g. 1200 for the default 60 s.
  std::printf("meter cadence: %d s at 20 Hz: %zu ticks (expected %d); lateness after the boundary "
              "p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              seconds, lateness.size(), seconds * 20, at(0.5), at(0.99), at(1.0));
  return 0;
}
