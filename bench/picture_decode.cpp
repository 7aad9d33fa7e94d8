// Picture decode per 1080p PNG and JPEG through ImageFile::LoadBgra (read, decode, premultiply;
// no scaling at the key-background limit of 3840), side by side with the command-line decoders
// djpeg and pngtopnm on the same files, output to /dev/null. Their figures include starting a
// process, so a /bin/true start is measured too and subtracted for the "net" ratio.
// Usage: picture_decode [runs]   (default 30)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/percentile.h"
#include "platform/base/mono_time.h"
#include "render/image_file.h"

// Writes a synthetic 1920x1080 picture as PNG and JPEG, then times ImageFile::LoadBgra on both
// against pngtopnm and djpeg run as child processes, plus a bare /bin/true start. Time repeats a
// callable, sorts the wall times for p50 and p99, and takes CPU from getrusage before and after:
// this process's for the in-process loads, reaped children's for the spawned ones. Main prints one
// row per case, then gross ratios and net ones with the /bin/true figures subtracted.
extern char** environ;

namespace {

using brenic::engine::render::ImageFile;
using brenic::platform::MonoNowNs;

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_ms = 0;  // mean user + sys per run
};

// Seconds and microseconds are summed separately, e.g. 1 s and 250000 us give 1000 + 250 = 1250
// ms.
double CpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// who is RUSAGE_SELF or RUSAGE_CHILDREN; the CPU figure is the difference across all runs divided
// by runs, a mean, while wall time is kept per run.
template <typename F>
Figures Time(int runs, int who, F run) {
  std::vector<double> ms;
  rusage before{};
  getrusage(who, &before);
  for (int i = 0; i < runs; ++i) {
    const int64_t t0 = MonoNowNs();
    run();
    ms.push_back(static_cast<double>(MonoNowNs() - t0) / 1e6);
  }
  rusage after{};
  getrusage(who, &after);
  // Percentile expects ascending order; with 30 runs p99 is index 0.99 x 29 = 28.71, truncated to
  // 28, the second largest sample.
  std::sort(ms.begin(), ms.end());
  return {brenic::bench::Percentile(ms, 0.5), brenic::bench::Percentile(ms, 0.99), (CpuMs(after) - CpuMs(before)) / runs};
}

// Runs argv with stdout on /dev/null; false when it could not start or failed.
bool Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to /dev/null, so decoded pixels are discarded rather than printed.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH; a nonzero rc means the child never started, so there is nothing to
  // wait for.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waiting reaps the child, which is what makes its CPU count under RUSAGE_CHILDREN.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A photo-like 1080p picture: smooth light, edges, and sensor-like noise.
std::vector<uint8_t> Picture(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  // A fixed seed gives the same picture, and so the same file sizes, on every run.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 6);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double light = 0.5 + 0.5 * std::sin(x * 0.004) * std::cos(y * 0.006);
      const bool disc = std::hypot(x - 0.6 * w, y - 0.4 * h) < 0.2 * h;
      uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
      const double base[3] = {disc ? 40.0 : 200 * light, disc ? 160.0 : 120 * light + 40, disc ? 220.0 : 90 + 100 * light};
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(base[c] + noise(rng), 0.0, 255.0));
      // Fully opaque, so premultiplying leaves the colours unchanged.
      p[3] = 255;
    }
  }
  return px;
}

void Row(const char* name, const Figures& f) {
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms  cpu %8.2f ms/run\n", name, f.p50_ms, f.p99_ms, f.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, so Time's division and Percentile's list are never empty.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  char folder[] = "/tmp/brenic-decode-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string png = std::string(folder) + "/frame.png";
  const std::string jpg = std::string(folder) + "/frame.jpg";
  const auto px = Picture(1920, 1080);
  ImageFile::Save(png, px, 1920, 1080);
  ImageFile::Save(jpg, px, 1920, 1080);
  std::printf("1920x1080: PNG %ju bytes, JPEG %ju bytes (quality 90, 4:2:0), %d runs\n",
              static_cast<uintmax_t>(std::filesystem::file_size(png)), static_cast<uintmax_t>(std::filesystem::file_size(jpg)), runs);

  // The 3840 limit exceeds 1920, so no scaling enters the timing.
  const Figures ours_png = Time(runs, RUSAGE_SELF, [&] { ImageFile::LoadBgra(png, 3840); });
  const Figures ours_jpg = Time(runs, RUSAGE_SELF, [&] { ImageFile::LoadBgra(jpg, 3840); });
  const Figures start = Time(runs, RUSAGE_CHILDREN, [&] { Spawn({"/bin/true"}); });
  bool ok = true;
  // ok &= keeps timing the rest after a failure but remembers it for the message and exit code.
  const Figures pngtopnm = Time(runs, RUSAGE_CHILDREN, [&] { ok &= Spawn({"pngtopnm", png}); });
  const Figures djpeg = Time(runs, RUSAGE_CHILDREN, [&] { ok &= Spawn({"djpeg", "-outfile", "/dev/null", jpg}); });
  Row("ImageFile::LoadBgra PNG", ours_png);
  Row("pngtopnm (process)", pngtopnm);
  Row("ImageFile::LoadBgra JPEG", ours_jpg);
  Row("djpeg (process)", djpeg);
  Row("/bin/true (process start)", start);
  if (!ok) std::printf("an anchor failed to run (install netpbm and libjpeg-turbo-progs)\n");
  // max(0.01, ...) keeps the net denominator positive, e.g. anchor 5.00 ms and start 5.20 ms give
  // 0.01 instead of -0.20.
  auto ratio = [&](const Figures& ours, const Figures& anchor) {
    std::printf("  wall p50 %.2f (gross) %.2f (net of start); cpu %.2f (gross) %.2f (net)\n", ours.p50_ms / anchor.p50_ms,
                ours.p50_ms / std::max(0.01, anchor.p50_ms - start.p50_ms), ours.cpu_ms / anchor.cpu_ms,
                ours.cpu_ms / std::max(0.01, anchor.cpu_ms - start.cpu_ms));
  };
  std::printf("ours / pngtopnm:\n");
  ratio(ours_png, pngtopnm);
  std::printf("ours / djpeg:\n");
  ratio(ours_jpg, djpeg);
  std::filesystem::remove_all(folder);
  return ok ? 0 : 1;
}
