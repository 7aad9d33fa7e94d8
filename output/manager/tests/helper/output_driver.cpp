// A small engine for the shut-down tests: an output manager recording a ready-made encoder
// stream (played in real time) into fragmented MP4, faststart MP4, Matroska and faststart MOV
// under <dir>. Once every output has taken data it prints "ready" and the remuxers' pids on
// stdout, then waits for SIGINT or SIGTERM on its signal wait and calls Dispose: exit 0. When
// that takes longer than 3 minutes it prints "not ready ..." instead and exits 1.
//   output_driver <dir> <ts file>
// With --fail it records one container onto a small tmpfs mounted at <dir>/small in a mount
// namespace of its own (root only; exit 3 when it cannot mount) and makes the recording fail:
//   fills          a 1.5 MiB disk that the recording itself fills, no free-space floor
//   filled         another program fills an 8 MiB disk once the part holds data and the room for
//                  its end is held; floor 1 MiB
//   deleted        the recording's folder is deleted once the part holds data
//   readonly-mid   the encoder dies with the folder made read-only under the recording (a
//                  read-only bind mount): the next part cannot be made
//   readonly-start the disk is read-only before the start
// Then it prints what a user would see, one "key value" per line: "start" (the start's error,
// if it failed, with "io" 1 when it was an input/output error), "state", "lastError", "seconds",
// "running" (the recording), "reconnects", "encoder" (running), "runs" (encoder runs made),
// "files" (the status' list, relative to the disk) and "disk" (what is left there, "name:bytes");
// it copies each part to <dir>/out for reading once the namespace is gone.
//   output_driver --fail <case> <container> <fragmented 0|1> <dir> <ts file>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "output/destinations/output_error.h"
#include "output/destinations/recording_paths.h"
#include "output/destinations/recording_room.h"
#include "output/destinations/tests/allocated_bytes.h"
#include "output/manager/output_manager.h"
#include "output/manager/tests/ts_run.h"
#include "platform/base/signals.h"
#include "platform/base/tests/eventually.h"

using namespace brenic::engine::output::ffmpeg;

namespace {

// The parts under root and their sizes, "name:bytes" (the filler left out).
std::string Listing(const std::string& root) {
  std::string disk;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == "filler") continue;
    disk += " " + std::filesystem::relative(it->path(), root).string() + ":" + std::to_string(it->file_size());
  }
  return disk;
}

// Another program writing until the disk is full.
int64_t Fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const std::string block(65536, 'x');
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

int Fail(const std::string& what, const std::string& container, bool fragmented, const std::string& dir,
         const std::string& ts) {
  const std::string small = dir + "/small";
  const std::string folder = small + "/rec";
  std::filesystem::create_directories(small);
  const std::string size = what == "fills" ? "size=1536k" : "size=8m";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    std::printf("no-mount %d\n", errno);
    return 3;
  }
  std::filesystem::create_directories(folder);
  if (what == "readonly-start" && mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    std::printf("no-mount %d\n", errno);
    return 3;
  }
  const auto chunks = test_ts::CutFile(ts);
  std::atomic<int> runs{0};
  OutputManagerSetup setup;
  setup.LogPath = dir + "/ffmpeg.log";
  setup.Recorder.MinFreeBytes = what == "filled" ? 1 << 20 : 0;
  setup.Options.BackoffBaseMs = 100;
  setup.ProbeEncoders = [](bool) {
    ProbeResult r;
    r.Name = "libx264";
    r.Ok = true;
    return std::vector<ProbeResult>{r};
  };
  setup.FfmpegVersion = [] { return std::string("driver"); };
  setup.MakeRun = [&](const EncoderSessionSetup& s) -> std::shared_ptr<IEncoderRun> {
    if (what != "readonly-mid") return std::make_shared<TsRun>(s, chunks, 0, 60, 0, true, nullptr, nullptr, 250);
    if (runs++ > 0) return std::make_shared<TsRun>(s, chunks, 6, 60, 0, true, nullptr, nullptr, 250);
    // Six seconds, then the folder turns read-only and the encoder dies.
    auto readonly = [folder] {
      // On a loaded machine the part's remuxer may not have written yet: the part holds data and
      // the room for its end first. The room is held through a descriptor opened for writing, and
      // one opened through the new mount would keep it from turning read-only (EBUSY) for the
      // whole part, so the recording would go on writable.
      const auto holds_data = [&folder] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
          std::error_code size_error;
          if (!entry.is_regular_file(size_error) || size_error) continue;
          const auto size = static_cast<int64_t>(entry.file_size(size_error));
          if (!size_error && size > 0 && AllocatedBytes(entry.path()) - size >= RecordingRoom{}.Bytes()) return true;
        }
        return false;
      };
      for (int i = 0; i < 12000 && !holds_data(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::printf("no-mount %d\n", errno);
        return;
      }
      // A write in passage through the new mount (an access time, a stat) is busy only briefly.
      int error = 0;
      for (int i = 0; i < 500; ++i) {
        if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return;
        error = errno;
        if (error != EBUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::printf("no-mount %d\n", error);
    };
    return std::make_shared<TsRun>(s, chunks, 0, 6, 0, false, nullptr, readonly, 250);
  };
  OutputManager m(std::move(setup));
  OutputSpec spec;
  spec.Id = "rec";
  spec.FileBase = folder + "/rec";
  spec.Container = container;
  spec.Fragmented = fragmented;
  m.Add(spec);
  try {
    m.StartOutput("rec");
  } catch (const OutputError& e) {
    std::printf("start %s\n", e.what());
    std::printf("io %d\n", e.GetKind() == OutputError::Kind::Io);
    std::printf("encoder %d\n", m.EncoderRunning());
    std::printf("runs %d\n", runs.load());
    return 0;
  }
  const auto d = m.Get("rec");
  auto wait = [](const std::function<bool()>& done) {
    for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  if (what == "filled" || what == "deleted") {
    // Once the part holds data and the room for its end is held past it (from the remuxer's first
    // progress report on; a disk filled before that is not covered).
    wait([&] {
      const auto files = d->Files();
      if (!d->Running()) return true;
      if (files.empty()) return false;
      const int64_t size = RecordingPaths::SizeOnDisk(files[0], false);
      return size > 200000 && AllocatedBytes(files[0]) - size >= RecordingRoom{}.Bytes();
    });
    if (what == "filled") std::printf("filler %lld\n", static_cast<long long>(Fill(small + "/filler")));
    if (what == "deleted") std::filesystem::remove_all(folder);
  }
  wait([&] { return d->State() == DestinationState::Error && !d->Running() && !d->Finishing(); });
  const auto status = d->Status();
  std::printf("state %s\n", status.at("state").as_string().c_str());
  std::printf("lastError %s\n", d->LastError().value_or("").c_str());
  std::printf("seconds %.1f\n", status.at("seconds").to_number<double>());
  std::printf("running %d\n", d->Running());
  std::printf("reconnects %d\n", static_cast<int>(d->Reconnects()));
  wait([&] { return !m.EncoderRunning(); });
  std::printf("encoder %d\n", m.EncoderRunning());
  std::string files;
  for (const auto& f : d->Files()) files += " " + f.substr(small.size() + 1);
  std::printf("files%s\n", files.c_str());
  m.Dispose();
  std::printf("disk%s\n", Listing(small).c_str());
  std::filesystem::create_directories(dir + "/out");
  std::error_code ec;
  for (const auto& f : d->Files()) {
    std::filesystem::copy_file(f, dir + "/out/" + std::filesystem::path(f).filename().string(), ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--fail") {
    return Fail(argv[2], argv[3], std::string(argv[4]) == "1", argv[5], argv[6]);
  }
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
