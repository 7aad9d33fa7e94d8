// Our JSON writer against boost::json::serialize on the two documents the engine writes most: the
// meter document (20 times a second, silent channels as "-Infinity") and a ~50 KB state document.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>

#include "platform/base/alloc_counter.h"
#include "platform/json/json_writer.h"

namespace {

namespace json = boost::json;

// Sixteen channels, with every third one (i = 0, 3, …, 15, six in all) silent at negative infinity
// so the writer's infinity path runs each call; the others fall 0.7 dB per index, e.g. i = 1 gives
// peaks of -13.0 and rms of -19.1 and -19.2, while silent rms stays infinite after subtracting.
json::value MeterDocument() {
  json::array channels;
  for (int i = 0; i < 16; ++i) {
    const double level = i % 3 == 0 ? -std::numeric_limits<double>::infinity() : -12.3 - i * 0.7;
    channels.push_back(json::object{{"name", "ch" + std::to_string(i)},
                                    {"peakL", level}, {"peakR", level},
                                    {"rmsL", level - 6.1}, {"rmsR", level - 6.2},
                                    {"gr", 0.0}, {"clip", false}});
  }
  return json::object{{"channels", channels},
                      {"master", json::object{{"peakL", -3.2}, {"peakR", -3.4}, {"lufs", -23.1}}}};
}

// 120 identical-shaped inputs give the large document; the names carry non-ASCII bytes and the url
// carries a quote, an ampersand and angle brackets, so string escaping is part of what is timed.
json::value StateDocument() {
  json::object state;
  json::array inputs;
  for (int i = 0; i < 120; ++i) {
    inputs.push_back(json::object{{"id", i}, {"name", "Camera \xC3\xA9 " + std::to_string(i)},
                                  {"kind", "synthetic"}, {"status", "ok"}, {"fps", 29.97},
                                  {"width", 1920}, {"height", 1080}, {"frozen", false},
                                  {"lastError", nullptr}, {"adjust", json::object{{"brightness", 0.0},
                                  {"contrast", 1.0}, {"saturation", 1.0}, {"gamma", 1.0}}},
                                  {"url", "rtmp://example/app/<key>&x=\"y\""}});
  }
  state["inputs"] = inputs;
  state["mix"] = json::object{{"pos", 0.5}, {"transition", "mix"}, {"durationMs", 500}};
  return state;
}

// The document is built by the caller before this runs, so neither its construction time nor its
// allocations enter the figures; only the write and the returned string do.
template <typename Write>
void Run(benchmark::State& state, const json::value& doc, Write write) {
  std::size_t bytes = 0;
  const uint64_t alloc_before = brenic::platform::ThreadAllocationCount();
  // Each iteration's string is freed at scope end, so allocs/doc counts the writer's allocations
  // plus the result's own, averaged over all iterations.
  for (auto _ : state) {
    std::string text = write(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocs/doc"] =
      static_cast<double>(brenic::platform::ThreadAllocationCount() - alloc_before) / iterations;
  // Every iteration writes the same document, so the last size stands for all.
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Both writers take the same boost value, so only serialisation differs between the paired
// benchmarks.
std::string Ours(const json::value& v) { return brenic::platform::ToJson(v); }
std::string Boost(const json::value& v) { return json::serialize(v); }

void BM_MeterDocumentOurs(benchmark::State& s) { Run(s, MeterDocument(), Ours); }
void BM_MeterDocumentBoost(benchmark::State& s) { Run(s, MeterDocument(), Boost); }
void BM_StateDocumentOurs(benchmark::State& s) { Run(s, StateDocument(), Ours); }
void BM_StateDocumentBoost(benchmark::State& s) { Run(s, StateDocument(), Boost); }
BENCHMARK(BM_MeterDocumentOurs);
BENCHMARK(BM_MeterDocumentBoost);
BENCHMARK(BM_StateDocumentOurs);
BENCHMARK(BM_StateDocumentBoost);

}  // namespace

BENCHMARK_MAIN();
