// BrenicEngine: reads the command line, builds and starts the live engine and the control server,
// prints where to connect, a health line every 5 s until SIGINT/SIGTERM or the run time, then
// shuts everything down in order and prints the closing lines. Exit codes: 0 after a normal
// shut-down, 2 for a bad command line (nothing created), 1 for any later start-up failure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "control/control_server.h"
#include "core/allocation_tracer.h"
#include "core/mono_clock.h"
#include "core/realtime_process.h"
#include "host/command_line.h"
#include "host/console.h"
#include "host/console_lines.h"
#include "host/engine_setup.h"
#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/shutdown_wait.h"
#include "host/standard_descriptors.h"
#include "host/startup_setup.h"
#include "output/destinations/recording_paths.h"
#include "output/encoder/log_mask.h"
#include "output/manager/output_manager.h"
#include "output/vcam/virtual_cam_native.h"
#include "platform/base/signals.h"
#include "render/async_input_pipe.h"
#include "render/gpu_device.h"
#include "render/video_engine.h"

namespace {

using namespace brenic::engine;
using namespace brenic::engine::host;

constexpr const char* kVersion = "0.1.0";

void Fail(const std::string& text) { std::fprintf(stderr, "BrenicEngine: %s\n", text.c_str()); }

int RemoveVirtualCamera() {
  try {
    const int32_t hr = output::VirtualCamNative::Remove();
    Console console(STDOUT_FILENO);
    console.Print(RemovalLine(hr));
    console.Finish(std::chrono::seconds(2));
    return hr < 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vcam remove: %s\n", e.what());
    return 1;
  }
}

// The start-up recording "rec" at the full path of --record-to (without extension handling: the
// destination adds its container's), with the recording options applied to the engine's records.
// The recording line names the file really written: the destination learns its part's path only on
// its own thread, so the line takes the first free part as that thread will (".mp4", or "-p2.mp4"
// beside an earlier run's file), unless the destination has listed its file already.
void StartRecording(LiveEngine& engine, const ProgramOptions& options, Console& console) {
  const std::filesystem::path full = std::filesystem::absolute(*options.RecordTo);
  auto recorder = engine.Recorder();
  recorder.Directory = full.parent_path().string();
  recorder.Fragmented = options.RecFragmented;
  engine.SetRecorder(recorder);
  auto video = engine.VideoSettings();
  if (options.RecBitrateKbps) video.BitrateKbps = *options.RecBitrateKbps;
  if (options.RecSoftware) video.ForceSoftware = true;
  engine.SetVideoSettings(video);
  auto& outputs = engine.Outputs();
  output::ffmpeg::OutputSpec spec;
  spec.Id = "rec";
  spec.Kind = "record";
  spec.FileBase = full.string();
  spec.Fragmented = options.RecFragmented;
  const auto rec = outputs.Add(spec);
  using output::ffmpeg::RecordingPaths;
  const std::string first = RecordingPaths::PathFor(rec->Spec(), RecordingPaths::FreePart(rec->Spec(), 0));
  outputs.StartOutput("rec");
  const auto files = rec->Files();
  console.Print(RecordingLine(files.empty() ? first : files.front()));
}

int Run(int argc, char** argv) {
  const CommandLine line(argc, argv);
  if (line.Has("--vcam-remove")) return RemoveVirtualCamera();
  RealtimeProcess::Configure(ProcessPriority::High);
  // Before any thread exists, so SIGINT/SIGTERM reach only the shutdown wait.
  brenic::platform::BlockShutdownSignals();

  ProgramOptions options;
  try {
    options = ProgramOptions::Read(line);
  } catch (const OptionError& e) {
    Fail(e.what());
    return 2;
  }
  HideOptionValue(argc, argv, "--token");
  // "--warp" and BRENIC_WARP=1 ask for the same device. On an X11 display only this makes it
  // Mesa's software rasteriser rather than the X server's GPU; it must precede every thread and
  // GL call (setenv races with any getenv).
  if (options.Warp || render::GpuEnvironment::Process().WarpAsked()) ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  if (options.RecordTo) {
    if (const auto problem = RecordToProblem(*options.RecordTo)) {
      Fail(*problem);
      return 1;
    }
  }
  std::optional<std::string> generated;
  std::string token;
  if (options.Token) {
    token = *options.Token;
  } else {
    token = control::ControlServer::NewToken();
    generated = token;
  }

  Console console(STDOUT_FILENO);
  std::unique_ptr<AllocationTracer> tracer;
  std::unique_ptr<LiveEngine> engine;
  std::unique_ptr<control::ControlServer> server;
  try {
    std::unique_ptr<EngineSetup> setup = BuildEngineSetup(options);
    if (options.AllocTrace) tracer = std::make_unique<AllocationTracer>();
    engine = std::make_unique<LiveEngine>(std::move(setup));
    control::ControlServerOptions server_options;
    server_options.EngineVersion = kVersion;
    server_options.MaskError = [](std::string_view text) { return output::ffmpeg::LogMask::Mask(text); };
    server = std::make_unique<control::ControlServer>(*engine, token, options.Port, std::move(server_options));
    engine->Start();
    if (options.RecordTo) StartRecording(*engine, options, console);
    server->Start();
    console.Print(ListeningLine(server->Port(), generated, engine->Device().Name()));

    ShutdownWait::Run(options.Seconds, MonoClock::Now(),
                      [&] { console.Print(HealthLine(std::time(nullptr), engine->Health())); });

    if (const auto pipes = engine->Video().Pipes()) {
      for (const auto& pipe : *pipes) {
        if (pipe) console.Print(pipe->StatisticsLine());
      }
    }
    for (auto& text : engine->Video().Allocations().Lines()) console.Print(std::move(text));
    engine->Stop();
    if (tracer) {
      tracer->Stop();
      const auto clock = engine->Video().Clock();
      for (auto& text : AllocationTraceLines(*tracer, clock ? std::optional<int>(static_cast<int>(clock->ThreadId()))
                                                           : std::nullopt))
        console.Print(std::move(text));
    }
    const boost::json::object state = engine->State();
    console.Print(StoppedLine(state.at("health").as_object(), state.at("inputs").as_array(),
                              state.at("audio").as_array()));
    server->Dispose();
    engine->Dispose();
  } catch (const std::exception& e) {
    if (server) server->Dispose();
    if (engine) engine->Dispose();
    Fail(e.what());
    console.Finish(std::chrono::seconds(2));
    return 1;
  }
  console.Finish(std::chrono::seconds(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureStandardDescriptors();
  return Run(argc, argv);
}
