// Timing program (not run by CI): control commands through the live engine and its control server
// in one process, the engine rendering 1920x1080 at 30 fps with 4 synthetic inputs on the GPU
// device the environment gives (DISPLAY unset: llvmpipe).
// - Round trip p50/p99 of ping, preview, adjust, title and state with 1 client and 8 concurrent
//   clients (meters on). A command the engine does not know yet is reported as not measured.
// - The anchor, side by side: ping through the control server against the fake engine (meters off,
//   as the control benchmark runs it), once before the engine exists and once while it renders.
// - One-shot durations of the slow commands (encoders refresh, recStart, recStop, mediaLoad,
//   thumbsStart, screenOpen), each once, into a private temporary folder.
// - The render clock while 8 clients send the measurable commands in turn (back to back, then 10 a
//   second each), each against a quiet window of the same length right after: tick interval p99
//   and missed ticks.
// Usage: host_commands [scale=1] [seconds=10] (request counts are multiplied by scale; seconds: the
// length of the loaded and the quiet window)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentile.h"
#include "control/control_server.h"
#include "control/server_core.h"
#include "control/testing/fake_engine.h"
#include "control/tests/ws_test_client.h"
#include "core/frame_clock.h"
#include "core/histogram.h"
#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "output/encoder/log_mask.h"
#include "platform/base/mono_time.h"
#include "render/video_engine.h"

using namespace brenic::engine;
using control::testing::WsTestClient;

namespace {

const std::string kToken = "bench-token-0123456789-abcdef";

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The render clock's interval histogram and missed count at one moment; two of them give the
// figures of the window between.
struct ClockMark {
  std::vector<int64_t> Buckets;
  int64_t Missed = 0;
  std::chrono::steady_clock::time_point At;
};

ClockMark Mark(const FrameClock& clock) {
  ClockMark mark;
  const Histogram& h = clock.IntervalMs();
  mark.Buckets.resize(Histogram::kBuckets);
  for (int i = 0; i < Histogram::kBuckets; ++i) mark.Buckets[static_cast<size_t>(i)] = h.BucketCount(i);
  mark.Missed = clock.Missed();
  mark.At = std::chrono::steady_clock::now();
  return mark;
}

struct WindowFigures {
  int64_t Ticks = 0;
  double P99Ms = 0;
  int64_t Missed = 0;
  double Seconds = 0;
};

WindowFigures Window(const ClockMark& from, const ClockMark& to) {
  WindowFigures w;
  std::vector<int64_t> diff(from.Buckets.size());
  for (size_t i = 0; i < diff.size(); ++i) {
    diff[i] = to.Buckets[i] - from.Buckets[i];
    w.Ticks += diff[i];
  }
  const auto rank = static_cast<int64_t>(std::ceil(0.99 * static_cast<double>(w.Ticks)));
  int64_t seen = 0;
  for (size_t i = 0; i < diff.size() && w.Ticks > 0; ++i) {
    seen += diff[i];
    if (seen >= rank) {
      w.P99Ms = static_cast<double>(i) * Histogram::kBucketMs;
      break;
    }
  }
  w.Missed = to.Missed - from.Missed;
  w.Seconds = std::chrono::duration<double>(to.At - from.At).count();
  return w;
}

std::unique_ptr<WsTestClient> Connect(uint16_t port, bool meters) {
  auto client = std::make_unique<WsTestClient>(port);
  if (!client->Authenticate(kToken, meters ? "" : R"(,"meters":false)")) {
    std::fprintf(stderr, "host_commands: cannot connect\n");
    std::exit(1);
  }
  client->ReadJson();  // the full state
  return client;
}

// The reply to the request just sent, skipping patches and events; none when the server went or
// no reply came within 30 s (events keep coming meanwhile, so the wait has its own deadline).
std::atomic<int64_t> g_unanswered{0};
std::optional<std::string> Reply(WsTestClient& client) {
  const int64_t deadline = brenic::platform::MonoNowNs() + 30'000'000'000;
  while (brenic::platform::MonoNowNs() < deadline) {
    auto text = client.ReadText(30000);
    if (!text) break;
    if (text->find(R"("op":"res")") != std::string::npos) return text;
  }
  ++g_unanswered;
  return std::nullopt;
}

std::string Request(const std::string& type, const std::string& data) {
  return R"({"op":"req","id":"1","type":")" + type + "\"" + (data.empty() ? "" : R"(,"data":)" + data) + "}";
}

struct Latency {
  double P50Us = 0;
  double P99Us = 0;
  size_t Count = 0;
};

// clients connections, each sending count requests one after the other; make(i) gives the data
// of a client's i-th request.
Latency RoundTrips(uint16_t port, bool meters, int clients, int count, const std::string& type,
                   const std::function<std::string(int)>& make) {
  std::vector<std::unique_ptr<WsTestClient>> connections;
  for (int c = 0; c < clients; ++c) connections.push_back(Connect(port, meters));
  std::mutex mu;
  std::vector<int64_t> all;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<int64_t> mine;
      mine.reserve(static_cast<size_t>(count));
      WsTestClient& client = *connections[static_cast<size_t>(c)];
      for (int i = 0; i < count; ++i) {
        const std::string request = Request(type, make(i * clients + c));
        const int64_t start = brenic::platform::MonoNowNs();
        client.SendText(request);
        if (!Reply(client)) break;
        mine.push_back(brenic::platform::MonoNowNs() - start);
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(all.begin(), all.end());
  return {brenic::bench::Percentile(all, 0.5) / 1000.0, brenic::bench::Percentile(all, 0.99) / 1000.0, all.size()};
}

struct Anchor {
  Latency One, Eight;
};

Anchor AnchorPing(int scale) {
  control::testing::FakeEngine fake;
  auto core = std::make_shared<control::ServerCore>(fake, kToken, 0, control::ControlServerOptions{});
  core->Subscribe();
  core->Listen();
  core->Start();
  Anchor a;
  const auto none = [](int) { return std::string(); };
  a.One = RoundTrips(core->Port(), false, 1, 5000 * scale, "ping", none);
  a.Eight = RoundTrips(core->Port(), false, 8, 2000 * scale, "ping", none);
  core->Dispose();
  return a;
}

// The reply's code when the request failed, else "".
std::string FailureCode(const std::string& reply) {
  if (reply.find(R"("ok":false)") == std::string::npos) return "";
  const auto at = reply.find(R"("code":")");
  if (at == std::string::npos) return "?";
  const auto end = reply.find('"', at + 8);
  return reply.substr(at + 8, end - at - 8);
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const double seconds = argc > 2 ? std::max(2.0, std::atof(argv[2])) : 10.0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("load average at start: %s\n", LoadAverage().c_str());

  const Anchor quiet = AnchorPing(scale);

  host::ProgramOptions options;
  options.Inputs = 4;
  options.Width = 1920;
  options.Height = 1080;
  options.Warp = true;
  host::LiveEngine engine(host::BuildEngineSetup(options));
  engine.Start();
  while (engine.Video().TickCount() < 30) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  control::ControlServerOptions server_options;
  server_options.MaskError = [](std::string_view text) { return output::ffmpeg::LogMask::Mask(text); };
  control::ControlServer server(engine, kToken, 0, std::move(server_options));
  server.Start();
  const std::shared_ptr<FrameClock> clock = engine.Video().Clock();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past the start-up ticks

  const Anchor loaded = AnchorPing(scale);

  std::vector<std::string> scenes;
  const auto scene_list = engine.Switcher().Scenes();
  for (const auto& scene : *scene_list) scenes.push_back(scene->Name);
  const std::string first_input = engine.InputNames().front();
  struct Row {
    std::string Type;
    int Count;  // per client with one client; a quarter of it each with eight
    std::function<std::string(int)> Make;
  };
  const std::vector<Row> rows{
      {"ping", 3000, [](int) { return std::string(); }},
      {"preview", 1000, [&](int i) { return R"({"scene":")" + scenes[static_cast<size_t>(i) % std::min<size_t>(scenes.size(), 2)] + "\"}"; }},
      {"adjust", 1000,
       [&](int i) { return R"({"input":")" + first_input + R"(","brightness":)" + std::to_string(i % 20) + "}"; }},
      {"title", 1000, [](int i) { return R"({"on":true,"line1":"Bench","line2":"request )" + std::to_string(i) + "\"}"; }},
      {"state", 200, [](int) { return std::string(); }},
  };

  std::printf("\nanchor: control-server ping against the fake engine (meters off)\n");
  std::printf("  %-26s p50 %8.1f us  p99 %8.1f us   | 8 clients p50 %8.1f us  p99 %8.1f us\n", "before the engine",
              quiet.One.P50Us, quiet.One.P99Us, quiet.Eight.P50Us, quiet.Eight.P99Us);
  std::printf("  %-26s p50 %8.1f us  p99 %8.1f us   | 8 clients p50 %8.1f us  p99 %8.1f us\n",
              "while the engine renders", loaded.One.P50Us, loaded.One.P99Us, loaded.Eight.P50Us, loaded.Eight.P99Us);

  std::printf("\nengine 1920x1080@30, 4 synthetic inputs, meters on; ratio = engine / anchor while rendering\n");
  std::printf("  %-8s %7s %10s %10s %14s\n", "command", "clients", "p50 us", "p99 us", "ratio p50,p99");
  std::vector<std::string> not_measured;
  std::vector<const Row*> measured;
  for (const auto& row : rows) {
    // One probe: a command whose family is not built yet answers "unknown_type".
    {
      auto probe = Connect(server.Port(), true);
      probe->SendText(Request(row.Type, row.Make(0)));
      const auto reply = Reply(*probe);
      const std::string code = reply ? FailureCode(*reply) : "no reply";
      if (!code.empty()) {
        not_measured.push_back(row.Type + " (" + code + ")");
        continue;
      }
    }
    measured.push_back(&row);
    for (const int clients : {1, 8}) {
      const int count = clients == 1 ? row.Count * scale : std::max(1, row.Count * scale / 4);
      const Latency l = RoundTrips(server.Port(), true, clients, count, row.Type, row.Make);
      const Latency& anchor = clients == 1 ? loaded.One : loaded.Eight;
      std::printf("  %-8s %7d %10.1f %10.1f %6.2f,%6.2f\n", row.Type.c_str(), clients, l.P50Us, l.P99Us,
                  l.P50Us / anchor.P50Us, l.P99Us / anchor.P99Us);
    }
  }

  // The render clock with 8 clients sending the measured commands in turn, back to back and then
  // paced as operators would (10 a second each); each phase followed by a quiet one as long.
  struct Load {
    WindowFigures Busy, Idle;
    int64_t Sent = 0;
  };
  const auto load = [&](std::chrono::milliseconds pause) {
    std::vector<std::unique_ptr<WsTestClient>> connections;
    for (int c = 0; c < 8; ++c) connections.push_back(Connect(server.Port(), true));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sent{0};
    const ClockMark from = Mark(*clock);
    std::vector<std::thread> senders;
    for (int c = 0; c < 8; ++c) {
      senders.emplace_back([&, c] {
        for (int i = c; !stop.load() && !measured.empty(); ++i) {
          const Row& row = *measured[static_cast<size_t>(i) % measured.size()];
          connections[static_cast<size_t>(c)]->SendText(Request(row.Type, row.Make(i)));
          if (!Reply(*connections[static_cast<size_t>(c)])) break;
          ++sent;
          std::this_thread::sleep_for(pause);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : senders) t.join();
    const ClockMark to = Mark(*clock);
    Load l;
    l.Busy = Window(from, to);
    l.Sent = sent.load();
    connections.clear();
    std::this_thread::sleep_for(std::chrono::duration<double>(l.Busy.Seconds));
    l.Idle = Window(to, Mark(*clock));
    return l;
  };
  const Load flood = load(std::chrono::milliseconds(0));
  const Load paced = load(std::chrono::milliseconds(100));

  // The slow commands, once each: ms from request to reply.
  char folder_template[] = "/tmp/brenic-host-commands-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  if (!folder) {
    std::perror("host_commands: mkdtemp");
    return 1;
  }
  const std::string dir = folder;
  const std::string clip = dir + "/clip.mp4";
  const std::string make_clip = "ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=4 -f lavfi -i "
                                "sine=frequency=440:duration=4 -c:v libx264 -preset ultrafast -c:a aac -shortest '" +
                                clip + "'";
  const bool have_clip = std::system(make_clip.c_str()) == 0;
  struct OneShot {
    std::string Type;
    std::string Data;
    double PauseAfterS;  // lets the command's work run before the next one
  };
  const std::vector<OneShot> shots{
      {"encoders", R"({"refresh":true})", 0},
      {"recStart", R"({"name":")" + dir + R"(/bench.mp4"})", 3},
      {"recStop", "", 0},
      {"mediaLoad", have_clip ? R"({"index":1,"play":true,"file":")" + clip + "\"}" : std::string("{}"), 2},
      {"thumbsStart", R"({"fps":2})", 2},
      {"thumbsStop", "", 0},
      {"screenOpen", R"({"kind":"program"})", 1},
      {"screenClose", "", 0},
  };
  std::printf("\none-shot commands (ms from request to reply):\n");
  {
    auto client = Connect(server.Port(), true);
    for (const auto& shot : shots) {
      const int64_t start = brenic::platform::MonoNowNs();
      client->SendText(Request(shot.Type, shot.Data));
      const auto reply = Reply(*client);
      const double ms = static_cast<double>(brenic::platform::MonoNowNs() - start) / 1e6;
      const std::string code = reply ? FailureCode(*reply) : "no reply";
      if (code == "unknown_type") {
        std::printf("  %-12s not measured (not built yet)\n", shot.Type.c_str());
        continue;
      }
      std::printf("  %-12s %9.1f ms%s%s\n", shot.Type.c_str(), ms, code.empty() ? "" : ", failed ", code.c_str());
      std::this_thread::sleep_for(std::chrono::duration<double>(shot.PauseAfterS));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  std::printf("\nrender clock (interval p99 ms, missed ticks, measured ticks):\n");
  for (const auto& [name, l] : {std::pair<const char*, const Load&>{"back to back", flood}, {"10/s per client", paced}}) {
    std::printf("  8 clients %-16s %.2f ms, %lld missed, %lld ticks over %.1f s (%lld requests)\n", name,
                l.Busy.P99Ms, static_cast<long long>(l.Busy.Missed), static_cast<long long>(l.Busy.Ticks),
                l.Busy.Seconds, static_cast<long long>(l.Sent));
    std::printf("  then without commands      %.2f ms, %lld missed, %lld ticks over %.1f s\n", l.Idle.P99Ms,
                static_cast<long long>(l.Idle.Missed), static_cast<long long>(l.Idle.Ticks), l.Idle.Seconds);
  }
  if (g_unanswered.load() > 0) std::printf("\nrequests left without a reply for 30 s: %lld\n", static_cast<long long>(g_unanswered.load()));
  if (!not_measured.empty()) {
    std::printf("\nnot measured (not built yet):");
    for (const auto& name : not_measured) std::printf(" %s", name.c_str());
    std::printf("\n");
  }
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  server.Dispose();
  engine.Stop();
  engine.Dispose();
  return 0;
}
