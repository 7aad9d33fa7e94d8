// A small engine for the shut-down tests: an output manager recording a ready-made encoder
// stream (played in real time) into fragmented MP4, faststart MP4, Matroska and faststart MOV
// under <dir>. Once every output has taken data it prints "ready" and the remuxers' pids on
// stdout, then waits for SIGINT or SIGTERM on its signal wait and calls Dispose: exit 0. When
// that takes longer than 3 minutes it prints "not ready ..." instead and exits 1.
//   output_driver <dir> <ts file>
// With --disk-full it records (fragmented MP4, no free-space floor) onto a 256 KiB tmpfs mounted
// at <dir>/small in a mount namespace of its own, until the recording stops or two minutes pass,
// and prints what a user would see, one "key value" per line: "state", "lastError", "running"
// (the recording), "encoder" (running), "reconnects", "files" and "disk" (the files on the
// tmpfs, "name:bytes"), "frames" (of the first file). Exit 3 when it cannot mount.
//   output_driver --disk-full <dir> <ts file>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "output/manager/output_manager.h"
#include "output/manager/tests/ts_run.h"
#include "platform/base/signals.h"
#include "platform/base/tests/eventually.h"

using namespace brenic::engine::output::ffmpeg;

namespace {

int DiskFull(const std::string& dir, const std::string& ts) {
  const std::string small = dir + "/small";
  std::filesystem::create_directories(small);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    std::printf("no-mount %d\n", errno);
    return 3;
  }
  const auto chunks = test_ts::CutFile(ts);
  OutputManagerSetup setup;
  setup.LogPath = dir + "/ffmpeg.log";
  setup.Recorder.MinFreeBytes = 0;
  setup.Options.BackoffBaseMs = 100;
  setup.ProbeEncoders = [](bool) {
    ProbeResult r;
    r.Name = "libx264";
    r.Ok = true;
    return std::vector<ProbeResult>{r};
  };
  setup.FfmpegVersion = [] { return std::string("driver"); };
  setup.MakeRun = [&](const EncoderSessionSetup& s) -> std::shared_ptr<IEncoderRun> {
    return std::make_shared<TsRun>(s, chunks, 0, 1000, 0, true, nullptr, nullptr, 250);
  };
  OutputManager m(std::move(setup));
  OutputSpec spec;
  spec.Id = "rec";
  spec.FileBase = small + "/rec";
  spec.Fragmented = true;
  m.Add(spec);
  m.StartOutput("rec");
  const auto d = m.Get("rec");
  for (int i = 0; i < 12000 && d->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto status = d->Status();
  std::printf("state %s\n", status.at("state").as_string().c_str());
  std::printf("lastError %s\n", d->LastError().value_or("").c_str());
  std::printf("running %d\n", d->Running());
  std::printf("reconnects %d\n", static_cast<int>(d->Reconnects()));
  for (int i = 0; i < 1000 && m.EncoderRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("encoder %d\n", m.EncoderRunning());
  std::string files;
  for (const auto& f : d->Files()) files += " " + f.substr(small.size() + 1);
  std::printf("files%s\n", files.c_str());
  m.Dispose();
  std::string disk;
  for (const auto& e : std::filesystem::directory_iterator(small)) {
    disk += " " + e.path().filename().string() + ":" + std::to_string(e.file_size());
  }
  std::printf("disk%s\n", disk.c_str());
  std::printf("frames %lld\n", static_cast<long long>(test_ts::CountVideoFrames(small + "/rec.mp4")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--disk-full") return DiskFull(argv[2], argv[3]);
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
  const bool ready = brenic::testing::Eventually(
      [&] {
        for (const auto& d : m.All()) {
          if (d->State() != DestinationState::Connected || d->BytesWritten() <= 300000) return false;
        }
        return true;
      },
      std::chrono::minutes(3));
  if (!ready) {
    std::printf("not ready: a remuxer never took data\n");
    std::fflush(stdout);
    m.Dispose();
    return 1;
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
