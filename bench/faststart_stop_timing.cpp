// Timing program: from Stop to a finalised faststart MP4 of about 1 GB. A recording destination
// is fed a large MPEG-TS (720p lossless x264 of a noisy test picture, made once by ffmpeg) as fast
// as its remuxer takes it; once the remuxer holds everything, Stop closes its stdin and ffmpeg
// rewrites the whole file to put the index first. Measured: Stop's return and the end of the
// remuxer (the output no longer finishing), with the file's pages warm in the page cache and
// with them dropped (written back, then evicted with posix_fadvise, so other processes' cache is
// left alone). The finished file is checked with ffprobe.
// Usage: faststart_stop_timing [seconds of 720p input=20] [folder=/tmp]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "output/destinations/destination.h"
#include "output/destinations/tests/ts_fixture.h"
#include "platform/base/mono_time.h"
#include "platform/process/captured_run.h"

using namespace brenic;
using namespace brenic::engine::output::ffmpeg;

namespace {

std::string MakeLargeTs(const std::string& dir, int seconds) {
  const std::string path = dir + "/large.ts", s = std::to_string(seconds);
  const auto run = platform::RunCaptured(
      test_ts::Ffmpeg(),
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=size=1280x720:rate=30:duration=" + s + ",noise=alls=60:allf=t", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=" + s, "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
       "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
       "-b:a", "96k", "-f", "mpegts", "-muxdelay", "0", "-mpegts_flags", "+resend_headers", "-pat_period", "0.2",
       "-y", "file:" + path},
      600000);
  if (run.exit_code != 0) {
    std::fprintf(stderr, "input: %s\n", run.err.c_str());
    std::exit(1);
  }
  return path;
}

void DropCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

struct Figures {
  double stop_return_s = 0, finished_s = 0, size_gb = 0, duration_s = 0;
  bool ok = false;
};

Figures RunOnce(const std::string& dir, const std::vector<test_ts::Chunk>& chunks, bool cold, const std::string& name) {
  OutputSpec spec;
  spec.Id = name;
  spec.Kind = "record";
  spec.FileBase = dir + "/" + name;
  spec.Container = "mp4";
  spec.Fragmented = false;
  Destination d(spec, test_ts::Ffmpeg(), nullptr, OutputOptions{});
  d.Start();
  while (!d.Accepting()) platform::SleepForNs(1'000'000);
  int64_t offered = 0;
  for (const auto& c : chunks) {
    // Below the queue's cap, so nothing is dropped: the remuxer sets the pace.
    while (offered - d.BytesWritten() > 4 * 1024 * 1024) platform::SleepForNs(200'000);
    d.Offer(c.Bytes, c.Key);
    offered += static_cast<int64_t>(c.Bytes->size());
  }
  const std::string file = d.Files().front();
  // The remuxer has its input once what it took and its mdat both stop growing (a chunk before
  // the first keyframe is dropped, so the count never quite reaches what was offered).
  for (std::pair<int64_t, uintmax_t> last{-1, 0};;) {
    platform::SleepForNs(500'000'000);
    std::error_code ec;
    const std::pair<int64_t, uintmax_t> now{d.BytesWritten(), std::filesystem::file_size(file, ec)};
    if (now == last) break;
    last = now;
  }
  if (cold) DropCache(file);
  Figures f;
  const int64_t t0 = platform::MonoNowNs();
  d.Stop();
  f.stop_return_s = static_cast<double>(platform::MonoNowNs() - t0) / 1e9;
  while (d.Finishing()) platform::SleepForNs(1'000'000);
  f.finished_s = static_cast<double>(platform::MonoNowNs() - t0) / 1e9;
  std::error_code ec;
  f.size_gb = static_cast<double>(std::filesystem::file_size(file, ec)) / 1e9;
  const test_ts::Probe probe = test_ts::ProbeFile(file);
  f.ok = probe.ok && probe.video == 1 && probe.audio == 1 && !d.LastError();
  f.duration_s = probe.duration;
  if (!f.ok) std::fprintf(stderr, "%s: %s %s\n", name.c_str(), probe.error.c_str(), d.LastError().value_or("").c_str());
  std::filesystem::remove(file, ec);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string parent = argc > 2 ? argv[2] : "/tmp";
  std::string tmpl = parent + "/brenic-faststart-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string ts = MakeLargeTs(dir, seconds);
  const std::vector<test_ts::Chunk> chunks = test_ts::CutFile(ts);
  const double input_gb = static_cast<double>(std::filesystem::file_size(ts)) / 1e9;
  std::filesystem::remove(ts);
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("faststart MP4 from %.2f GB of TS (%d s of 720p30); load average %.2f %.2f %.2f\n", input_gb, seconds,
              load[0], load[1], load[2]);
  std::printf("%-6s %10s %14s %14s %12s %s\n", "cache", "file GB", "Stop return s", "finalised s", "duration s",
              "plays");
  for (const bool cold : {false, true}) {
    const Figures f = RunOnce(dir, chunks, cold, cold ? "cold" : "warm");
    std::printf("%-6s %10.2f %14.2f %14.2f %12.2f %s\n", cold ? "cold" : "warm", f.size_gb, f.stop_return_s,
                f.finished_s, f.duration_s, f.ok ? "yes" : "NO");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
