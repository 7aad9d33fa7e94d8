// The control server on loopback against the fake engine:
// - request round trip with 1 and 8 clients: p50/p99 latency and requests per second;
// - one state patch reaching 8 clients (raise to the last client's receipt);
// - what the engine pays to notify with one reading and one stalled client (StateChanged,
//   EventRaised with 4 KB of data, one meter tick): ns per call p50/p99 and allocations per call;
// - meter ticks with 1, 8 and 32 clients (one serialization per tick);
// - one preview-feed packet (8 KB, a key every 30) fanned out to 0, 1, 4 and 16 subscribers, one
//   of them stalled at its queue cap: ns per packet p50/p99 and allocations per packet (the 0 row
//   is the fake engine's own cost of raising).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/percentile.h"
#include "control/server_core.h"
#include "control/testing/fake_engine.h"
#include "control/tests/ws_test_client.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/mono_time.h"

namespace {

namespace json = boost::json;
using brenic::bench::Percentile;
using brenic::engine::control::ControlServerOptions;
using brenic::engine::control::ServerCore;
using brenic::engine::control::testing::FakeEngine;
using brenic::engine::control::testing::WsTestClient;
using brenic::platform::MonoNowNs;

const std::string kToken = "bench-token-0123456789";

struct Server {
  FakeEngine engine;
  std::shared_ptr<ServerCore> core;
  Server() {
    core = std::make_shared<ServerCore>(engine, kToken, 0, ControlServerOptions{});
    core->Subscribe();
    core->Listen();
    core->Start();
  }
  ~Server() { core->Dispose(); }
  std::unique_ptr<WsTestClient> Connect(bool meters) {
    auto client = std::make_unique<WsTestClient>(core->Port());
    client->Authenticate(kToken, meters ? "" : R"(,"meters":false)");
    client->ReadJson();  // full state
    return client;
  }
};

Server* g_server = nullptr;
std::mutex g_latency_mu;
std::vector<int64_t> g_latencies;

void BM_RequestRoundTrip(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_server = new Server();
    g_latencies.clear();
  }
  // Google Benchmark starts every thread's loop only after thread 0 finished its setup.
  auto client = std::make_unique<WsTestClient>(0);
  std::vector<int64_t> latencies;
  bool connected = false;
  for (auto _ : state) {
    if (!connected) {
      state.PauseTiming();
      client = g_server->Connect(false);
      connected = true;
      state.ResumeTiming();
    }
    const int64_t start = MonoNowNs();
    client->SendText(R"({"op":"req","id":1,"type":"ping"})");
    client->ReadText();
    latencies.push_back(MonoNowNs() - start);
  }
  {
    std::lock_guard lock(g_latency_mu);
    g_latencies.insert(g_latencies.end(), latencies.begin(), latencies.end());
  }
  state.SetItemsProcessed(state.iterations());
  client.reset();
  if (state.thread_index() == 0) {
    // Thread 0 reports the percentiles of every thread once all of them have finished.
    while (true) {
      std::lock_guard lock(g_latency_mu);
      if (g_latencies.size() >= static_cast<std::size_t>(state.iterations()) * state.threads()) break;
    }
  }
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_latency_mu);
    std::sort(g_latencies.begin(), g_latencies.end());
    state.counters["p50_us"] = Percentile(g_latencies, 0.5) / 1000.0;
    state.counters["p99_us"] = Percentile(g_latencies, 0.99) / 1000.0;
    delete g_server;
    g_server = nullptr;
  }
}
BENCHMARK(BM_RequestRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->Iterations(20000);

void BM_StatePatchTo8Clients(benchmark::State& state) {
  Server server;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(server.Connect(false));
  std::vector<int64_t> latencies;
  for (auto _ : state) {
    const int64_t start = MonoNowNs();
    server.engine.RaiseStateChanged({"mix"});
    for (auto& client : clients) client->ReadText();
    latencies.push_back(MonoNowNs() - start);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = Percentile(latencies, 0.5) / 1000.0;
  state.counters["p99_us"] = Percentile(latencies, 0.99) / 1000.0;
}
BENCHMARK(BM_StatePatchTo8Clients)->UseRealTime();

// One reading and one stalled client; the engine-side cost of each notification kind.
template <typename Call>
void EngineSide(benchmark::State& state, Call call) {
  Server server;
  auto stalled = server.Connect(true);
  stalled->SetReceiveBuffer(4096);
  auto reading = server.Connect(true);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) reading->ReadFrame(50);
  });
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t a0 = brenic::platform::ThreadAllocationCount();
    const int64_t start = MonoNowNs();
    call(server);
    const int64_t took = MonoNowNs() - start;
    allocations += brenic::platform::ThreadAllocationCount() - a0;
    latencies.push_back(took);
  }
  stop.store(true);
  reader.join();
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ns"] = Percentile(latencies, 0.5);
  state.counters["p99_ns"] = Percentile(latencies, 0.99);
  state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_StateChangedWithStalledClient(benchmark::State& state) {
  EngineSide(state, [](Server& s) { s.engine.RaiseStateChanged({"mix"}); });
}
void BM_EventRaised4KbWithStalledClient(benchmark::State& state) {
  const json::object data{{"blob", std::string(4096, 'x')}};
  EngineSide(state, [&](Server& s) { s.engine.RaiseEvent("snapshot", data); });
}
void BM_MeterTickWithStalledClient(benchmark::State& state) {
  EngineSide(state, [](Server& s) { s.core->MeterTick(); });
}
BENCHMARK(BM_StateChangedWithStalledClient)->UseRealTime();
BENCHMARK(BM_EventRaised4KbWithStalledClient)->UseRealTime();
BENCHMARK(BM_MeterTickWithStalledClient)->UseRealTime();

void BM_MeterTick(benchmark::State& state) {
  Server server;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < state.range(0); ++i) {
    clients.push_back(server.Connect(true));
    clients.back()->SetReceiveBuffer(1 << 20);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& client : clients) {
    readers.emplace_back([&stop, c = client.get()] {
      while (!stop.load()) c->ReadFrame(50);
    });
  }
  for (auto _ : state) server.core->MeterTick();
  stop.store(true);
  for (auto& reader : readers) reader.join();
}
BENCHMARK(BM_MeterTick)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

void BM_FeedFrameWithStalledSubscriber(benchmark::State& state) {
  Server server;
  const auto subscribers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < subscribers; ++i) {
    auto client = std::make_unique<WsTestClient>(server.core->Port(), i == 0 ? 4096 : 0);
    client->Authenticate(kToken, R"(,"meters":false)");
    client->ReadJson();
    client->SendText(R"({"op":"req","id":1,"type":"previewFeedSubscribe"})");
    client->ReadJson();
    clients.push_back(std::move(client));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 1; i < subscribers; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) clients[static_cast<std::size_t>(i)]->ReadFrame(50);
    });
  }
  const auto key = FakeEngine::MakePacket(true, 8192);
  const auto delta = FakeEngine::MakePacket(false, 8192);
  // The stalled client reaches its cap first.
  for (int i = 0; i < 200; ++i) server.engine.RaiseFeedFrame(0, i % 30 == 0 ? key : delta, i % 30 == 0);
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  uint64_t allocations = 0;
  int n = 0;
  for (auto _ : state) {
    const bool is_key = n++ % 30 == 0;
    const uint64_t a0 = brenic::platform::ThreadAllocationCount();
    const int64_t start = MonoNowNs();
    server.engine.RaiseFeedFrame(0, is_key ? key : delta, is_key);
    latencies.push_back(MonoNowNs() - start);
    allocations += brenic::platform::ThreadAllocationCount() - a0;
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ns"] = Percentile(latencies, 0.5);
  state.counters["p99_ns"] = Percentile(latencies, 0.99);
  state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FeedFrameWithStalledSubscriber)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Iterations(30000);

}  // namespace

BENCHMARK_MAIN();
