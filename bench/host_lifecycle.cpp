// Timing program (not run by CI): the live engine's lifecycle with synthetic inputs on the GPU
// device the environment gives (DISPLAY unset: llvmpipe). Prints ms for construction, Start,
// Start to the first tick, Stop and Dispose, then the cost of the State and Health documents.
// Usage: host_lifecycle [inputs=4] [width=1920] [height=1080] [rounds=3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "render/video_engine.h"

using namespace brenic::engine;
using Clock = std::chrono::steady_clock;

namespace {
double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }
}  // namespace

int main(int argc, char** argv) {
  host::ProgramOptions options;
  options.Inputs = argc > 1 ? std::atoi(argv[1]) : 4;
  options.Width = argc > 2 ? std::atoi(argv[2]) : 1920;
  options.Height = argc > 3 ? std::atoi(argv[3]) : 1080;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  for (int round = 0; round < rounds; ++round) {
    auto t = Clock::now();
    host::LiveEngine engine(host::BuildEngineSetup(options));
    const double construct = Ms(t);
    t = Clock::now();
    engine.Start();
    const double start = Ms(t);
    while (engine.Video().TickCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double first_tick = Ms(t);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    constexpr int kDocs = 50;
    t = Clock::now();
    for (int i = 0; i < kDocs; ++i) engine.State();
    const double state = Ms(t) / kDocs;
    t = Clock::now();
    for (int i = 0; i < kDocs; ++i) engine.Health();
    const double health = Ms(t) / kDocs;
    t = Clock::now();
    engine.Stop();
    const double stop = Ms(t);
    t = Clock::now();
    engine.Dispose();
    const double dispose = Ms(t);
    std::printf(
        "round %d: construct %.1f ms, Start %.1f ms, Start->first tick %.1f ms, State %.3f ms, Health %.3f ms, "
        "Stop %.1f ms, Dispose %.1f ms\n",
        round + 1, construct, start, first_tick, state, health, stop, dispose);
  }
  return 0;
}
