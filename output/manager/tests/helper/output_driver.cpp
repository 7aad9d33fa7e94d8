// A small engine for the shut-down tests: an output manager recording a ready-made encoder
// stream (played in real time) into fragmented MP4, faststart MP4, Matroska and faststart MOV
// under <dir>. Once every output has taken data it prints "ready" and the remuxers' pids on
// stdout, then waits for SIGINT or SIGTERM on its signal wait and calls Dispose: exit 0.
//   output_driver <dir> <ts file>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "output/manager/output_manager.h"
#include "output/manager/tests/ts_run.h"
#include "platform/base/signals.h"

using namespace brenic::engine::output::ffmpeg;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  brenic::platform::BlockShutdownSignals();
  const std::string dir = argv[1];
  const auto chunks = test_ts::CutFile(argv[2]);
  OutputManagerSetup setup;
  setup.LogPath = dir + "/ffmpeg.log";
  setup.ProbeEncoders = [](bool) {
    ProbeResult r;
    r.Name = "libx264";
    r.Ok = true;
    return std::vector<ProbeResult>{r};
  };
  setup.FfmpegVersion = [] { return std::string("driver"); };
  setup.MakeRun = [&](const EncoderSessionSetup& s) -> std::shared_ptr<IEncoderRun> {
    return std::make_shared<TsRun>(s, chunks, 0, 1000, 0, true, nullptr, nullptr, 1000);
  };
  OutputManager m(std::move(setup));
  struct Kind {
    const char* id;
    const char* container;
    bool fragmented;
  };
  for (const Kind& k : {Kind{"fmp4", "mp4", true}, Kind{"faststart", "mp4", false}, Kind{"mkv", "mkv", true},
                        Kind{"mov", "mov", false}}) {
    OutputSpec spec;
    spec.Id = k.id;
    spec.FileBase = dir + "/rec/" + k.id;
    spec.Container = k.container;
    spec.Fragmented = k.fragmented;
    m.Add(spec);
    m.StartOutput(k.id);
  }
  for (;;) {
    bool all = true;
    for (const auto& d : m.All()) all = all && d->State() == DestinationState::Connected && d->BytesWritten() > 300000;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string line = "ready";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) line += " " + std::to_string(pid);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  brenic::platform::WaitShutdownSignal(std::chrono::minutes(10));
  m.Dispose();
  return 0;
}
