// Timing program (not run by CI): one-shot durations of the slow output and feed commands through
// the live engine's Handle, with synthetic inputs on the GPU device the environment gives
// (DISPLAY unset: llvmpipe): encoders with refresh (a fresh probe of every known encoder),
// recStart, recStop after 3 s, thumbsStart and thumbsStop; then recStop split into the recording's
// stop and the idle encoder's end. Recordings go to a temporary folder,
// removed at the end. Prints one line per command and round.
// Usage: output_commands_timing [width=1920] [height=1080] [rounds=2]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>

#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "output/manager/output_manager.h"
#include "render/video_engine.h"

using namespace brenic::engine;
using Clock = std::chrono::steady_clock;

namespace {

void Timed(host::LiveEngine& engine, int round, const char* type, const char* data = nullptr) {
  const boost::json::value args = data ? boost::json::parse(data) : boost::json::value();
  const auto t = Clock::now();
  const auto result = engine.Handle(type, data ? &args : nullptr);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  std::printf("round %d: %-12s %9.1f ms  %s %s\n", round, type, ms, result.Ok ? "ok" : result.Code->c_str(),
              result.Message.value_or("").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  host::ProgramOptions options;
  options.Width = argc > 1 ? std::atoi(argv[1]) : 1920;
  options.Height = argc > 2 ? std::atoi(argv[2]) : 1080;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  const auto folder = std::filesystem::temp_directory_path() / ("brenic-output-timing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    host::LiveEngine engine(host::BuildEngineSetup(options));
    engine.Start();
    while (engine.Video().TickCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string dir = R"({"dir":")" + folder.string() + R"(","forceSoftware":true})";
    Timed(engine, 0, "encoderSet", dir.c_str());
    for (int round = 1; round <= rounds; ++round) {
      Timed(engine, round, "encoders", R"({"refresh":true})");
      Timed(engine, round, "recStart");
      std::this_thread::sleep_for(std::chrono::seconds(3));
      Timed(engine, round, "recStop");
      Timed(engine, round, "thumbsStart", R"({"fps":6})");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Timed(engine, round, "thumbsStop");
    }
    // Where recStop's time goes: the recording's own stop, then the idle encoder's end.
    Timed(engine, rounds + 1, "recStart");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto& outputs = engine.Outputs();
    auto t = Clock::now();
    outputs.Get("rec")->Stop();
    const double destination = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    t = Clock::now();
    outputs.StopEncoderIfIdle();
    const double encoder = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    std::printf("recStop parts: recording stop %.1f ms, encoder end %.1f ms\n", destination, encoder);
    engine.Stop();
    engine.Dispose();
  }
  std::filesystem::remove_all(folder);
  return 0;
}
