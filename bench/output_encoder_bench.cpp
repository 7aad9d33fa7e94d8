// Encoder-side plumbing costs: child spawn to its first stderr line (through the line pump, as
// every ffmpeg supervisor reads it), and the rolling log's cost per line (mask, stamp, stat,
// append).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/rolling_log.h"
#include "platform/base/alloc_counter.h"
#include "platform/base/event.h"
#include "platform/base/mono_time.h"
#include "platform/process/child_process.h"
#include "platform/process/lines.h"

namespace {

using brenic::platform::ChildProcess;
using brenic::platform::Lines;

void SpawnToFirstLine(benchmark::State& state, const std::string& exe, const std::vector<std::string>& args) {
  for (auto _ : state) {
    const int64_t start = brenic::platform::MonoNowNs();
    auto child = ChildProcess::Spawn(exe, args, {.capture_stdout = false});
    brenic::platform::Event first;
    int64_t first_ns = 0;
    auto pump = Lines::Pump(child->TakeStderr(), [&](const std::string&) {
      if (first_ns == 0) {
        first_ns = brenic::platform::MonoNowNs();
        first.Set();
      }
    }, "bench-stderr");
    const bool got_line = first.WaitFor(std::chrono::seconds(10));
    // Kill and reap on every path, so the pump sees EOF and is joined before its captures go.
    child->KillTree();
    pump.Join();
    if (!got_line) {
      state.SkipWithError("no stderr line");
      break;
    }
    state.SetIterationTime(static_cast<double>(first_ns - start) / 1e9);
  }
}

void BM_SpawnToFirstStderrLine_Shell(benchmark::State& state) {
  SpawnToFirstLine(state, "/bin/sh", {"-c", "echo ready >&2; exec sleep 10"});
}
BENCHMARK(BM_SpawnToFirstStderrLine_Shell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SpawnToFirstStderrLine_Ffmpeg(benchmark::State& state) {
  const auto ffmpeg = brenic::engine::output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  if (!ffmpeg) {
    state.SkipWithError("ffmpeg not found");
    return;
  }
  // A live encoder's first stderr line: the input banner once the lavfi graph is open.
  SpawnToFirstLine(state, *ffmpeg,
                   {"-hide_banner", "-loglevel", "info", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-f", "null", "-"});
}
BENCHMARK(BM_SpawnToFirstStderrLine_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void LogLines(benchmark::State& state, const std::string& text) {
  char tmpl[] = "/tmp/brenic-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  brenic::engine::output::ffmpeg::RollingLog log(dir + "/logs/ffmpeg.log");
  const auto bytes0 = brenic::platform::ThreadAllocatedBytes();
  for (auto _ : state) log.Write("enc", text);
  state.counters["alloc_B_per_line"] =
      static_cast<double>(brenic::platform::ThreadAllocatedBytes() - bytes0) / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}

void BM_RollingLogWrite_Plain(benchmark::State& state) {
  LogLines(state, "frame= 1800 fps= 30 q=23.0 size=   10240kB time=00:01:00.00 bitrate=1398.1kbits/s speed=   1x");
}
BENCHMARK(BM_RollingLogWrite_Plain);

void BM_RollingLogWrite_Masked(benchmark::State& state) {
  LogLines(state, "[rtmp @ 0x55d0] Server error: rtmp://live.example.com/app/sk_live_0123456789abcdef?token=abc");
}
BENCHMARK(BM_RollingLogWrite_Masked);

}  // namespace

BENCHMARK_MAIN();
