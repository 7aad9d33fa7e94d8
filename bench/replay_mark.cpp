// Cost of "mark" with a full 300-s replay buffer: the command saves every held byte to a file (the
// clip's groups written from the shared chunks, then renamed) and puts the mark first in the list.
// The buffer is the real one on virtual time, filled at the preset rates (30 chunks a second, a
// key every 2 s); the file goes to a temporary folder. Wall time per mark, in ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "host/commands/replay_commands.h"
#include "host/tests/fake_replay_target.h"
#include "output/encoder/tests/temp_dir.h"

namespace {

namespace host = brenic::engine::host;

void BM_Mark300s(benchmark::State& state) {
  const int64_t kbps = state.range(0);
  brenic::engine::output::TempDir dir;
  auto target = std::make_shared<host::FakeReplayTarget>();
  target->marks_dir = dir / "Replays";
  host::ReplayCommands commands(target);
  const boost::json::value on = boost::json::object{{"on", true}, {"seconds", 300}};
  if (!commands.Handle("replaySet", &on).Ok) state.SkipWithError("replaySet failed");
  const auto buffer = target->Buffer();
  const size_t chunk_bytes = static_cast<size_t>(kbps * 1000 / 8 / 30);
  for (int i = 0; i < 300 * 30 + 30; ++i) {
    buffer->Offer({std::make_shared<const std::vector<uint8_t>>(chunk_bytes, static_cast<uint8_t>(i)), i % 60 == 0},
                  target->time->Now());
    target->time->Advance(host::FakeReplayTarget::kS / 30);
  }
  const boost::json::value mark = boost::json::object{{"name", "held"}, {"seconds", 300}};
  for (auto _ : state) {
    const auto r = commands.Handle("mark", &mark);
    if (!r.Ok) state.SkipWithError(r.Message.value_or("mark failed").c_str());
  }
  state.counters["heldMB"] = static_cast<double>(buffer->Bytes()) / 1048576.0;
  state.counters["heldS"] = buffer->Available();
}
BENCHMARK(BM_Mark300s)->Arg(4500)->Arg(16000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
