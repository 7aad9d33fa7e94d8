// Timing program: how long an RTMP output takes to publish again once its server is back. A
// private nginx RTMP server is stopped under a stream fed in real time (320x180, 1 s GOPs), kept
// down for a while, and started again; measured from the moment it accepts connections again to
// the output's "connected" (the remuxer's first progress report with bytes written, every 0.5 s),
// and the whole outage from the stop. The reconnect delays run 1000, 2000, 4000 ms, so how long
// the server stayed down decides how much of the current delay is left when it returns.
// Usage: rtmp_reconnect_timing
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "output/destinations/destination.h"
#include "output/destinations/tests/private_rtmp.h"
#include "output/destinations/tests/ts_fixture.h"
#include "platform/base/mono_time.h"

using namespace brenic;
using namespace brenic::engine::output::ffmpeg;

namespace {

constexpr int64_t kMs = 1'000'000;

double SinceMs(int64_t t) { return static_cast<double>(platform::MonoNowNs() - t) / 1e6; }

// Waits up to 60 s; false when it did not happen.
template <class F>
bool WaitFor(F done) {
  const int64_t end = platform::MonoNowNs() + 60'000 * kMs;
  while (!done()) {
    if (platform::MonoNowNs() > end) return false;
    platform::SleepForNs(kMs);
  }
  return true;
}

struct Round {
  double back_to_connected_ms = -1, outage_ms = -1;
  int reconnects = 0;
};

Round Once(const std::string& dir, const std::vector<test_ts::Chunk>& chunks, int down_ms, int n) {
  test_ts::PrivateRtmp server(dir);
  Round r;
  if (!server.Start()) return r;
  OutputSpec spec;
  spec.Id = "rtmp-" + std::to_string(n);
  spec.Kind = "rtmp";
  spec.Url = server.Url() + "/round" + std::to_string(n);
  Destination d(spec, test_ts::Ffmpeg(), nullptr, OutputOptions{});
  d.Start();
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    WaitFor([&] { return d.Accepting() || stop.load(); });
    test_ts::Feed(chunks, 0, 1000, 1000, [&](const test_ts::Chunk& c) { d.Offer(c.Bytes, c.Key); },
                  [&] { return stop.load(); });
  });
  if (WaitFor([&] { return d.State() == DestinationState::Connected; })) {
    platform::SleepForNs(2000 * kMs);
    const int64_t down = platform::MonoNowNs();
    server.Stop();
    WaitFor([&] { return d.Reconnects() >= 1; });
    const int64_t wait_ns = down + down_ms * kMs - platform::MonoNowNs();
    if (wait_ns > 0) platform::SleepForNs(wait_ns);
    if (server.Start()) {
      const int64_t up = platform::MonoNowNs();
      if (WaitFor([&] { return d.State() == DestinationState::Connected; })) {
        r.back_to_connected_ms = SinceMs(up);
        r.outage_ms = SinceMs(down);
      }
    }
  }
  r.reconnects = d.Reconnects();
  stop = true;
  feed.join();
  d.Stop();
  return r;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/brenic-reconnect-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::vector<test_ts::Chunk> chunks = test_ts::CutFile(test_ts::MakeTs(dir, 60));
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("RTMP to a private nginx, 320x180 real time; load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%-12s %22s %12s %11s\n", "server down", "back -> connected ms", "outage ms", "reconnects");
  int n = 0;
  for (const int down_ms : {0, 1500, 5000}) {
    const Round r = Once(dir, chunks, down_ms, ++n);
    std::printf("%-12s %22.0f %12.0f %11d\n", (std::to_string(down_ms) + " ms").c_str(), r.back_to_connected_ms,
                r.outage_ms, r.reconnects);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
