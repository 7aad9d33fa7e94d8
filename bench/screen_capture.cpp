// Screen capture costs per 1080p frame on a private Xvfb (1920x1080x24): the grab through MIT-SHM
// and through GetImage, the pixman fit at three sizes, and grab + fit + ring copy together.
// Prints p50/p99 wall and CPU (ms) per frame; for grabs also the X server's CPU.
//   screen_capture [frames]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/percentile.h"
#include "capture/screen/fit_publisher.h"
#include "capture/screen/fit_scaler.h"
#include "capture/screen/xcb_capture.h"
#include "core/frame_ring.h"
#include "core/mono_clock.h"
#include "platform/x11/testing/xvfb_server.h"

namespace {

using namespace brenic::engine;
using namespace brenic::engine::capture::screen;
using brenic::bench::Percentile;

// CPU time of every thread in this process, in ms, used for the per-frame CPU samples.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// utime + stime of another process, ms.
double ProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Skips past the command name in parentheses; the string then starts at stat field 3.
  const std::string rest = line.substr(line.rfind(')') + 2);
  std::vector<std::string> fields;
  size_t start = 0;
  // Splits on spaces, so fields[0] is stat field 3 and fields[11] and fields[12] are fields 14 and
  // 15, utime and stime.
  for (size_t end; (end = rest.find(' ', start)) != std::string::npos; start = end + 1) {
    fields.push_back(rest.substr(start, end - start));
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Ticks to ms: 250 ticks at 100 a second gives 2500 ms.
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / ticks;
}

// A server pid of 0 leaves out the X server column.
void Report(const char* what, int frames, const std::function<void()>& one, pid_t server = 0) {
  std::vector<double> wall, cpu;
  // The warm-up call is counted neither in the samples nor in the server's CPU difference.
  one();  // warm-up
  const double server_before = server ? ProcessCpuMs(server) : 0;
  for (int i = 0; i < frames; ++i) {
    const double c0 = CpuMs();
    const int64_t t0 = MonoClock::Now();
    one();
    wall.push_back(MonoClock::ToMs(MonoClock::Now() - t0));
    cpu.push_back(CpuMs() - c0);
  }
  // Wall and CPU are sorted apart, so their percentiles need not come from the same frame.
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-34s wall p50 %6.2f p99 %6.2f ms | cpu p50 %6.2f p99 %6.2f ms", what, Percentile(wall, 0.5),
              Percentile(wall, 0.99), Percentile(cpu, 0.5), Percentile(cpu, 0.99));
  // The X server's CPU over the measured frames, averaged per frame.
  if (server) std::printf(" | X server %5.2f ms/frame", (ProcessCpuMs(server) - server_before) / frames);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  brenic::platform::x11::testing::XvfbServer server("1920x1080x24");
  // Overwrites any DISPLAY already set, so every XcbCapture::Open below connects to the private
  // Xvfb.
  setenv("DISPLAY", server.Display().c_str(), 1);

  for (const bool shm : {true, false}) {
    auto capture = XcbCapture::Open(XcbCapture::Target::Screen, 0, shm);
    Report(shm ? "grab 1080p, MIT-SHM (memfd)" : "grab 1080p, GetImage", frames, [&] { capture->Grab(false); },
           server.Pid());
  }

  struct Fit {
    const char* what;
    int sw, sh, w, h;
  };
  for (const Fit& f : {Fit{"fit 1080p -> 720p", 1920, 1080, 1280, 720}, Fit{"fit 1080p -> 1080p", 1920, 1080, 1920, 1080},
                       Fit{"fit 2160p -> 1080p", 3840, 2160, 1920, 1080}}) {
    std::vector<uint32_t> src(static_cast<size_t>(f.sw) * f.sh);
    // Fills the source with varying values; the multiplication wraps in 32 bits.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint32_t>(i * 2654435761u);
    FitScaler scaler(f.w, f.h);
    // The stride is 4 bytes per pixel, so 1920 wide gives 7680.
    Report(f.what, frames, [&] { scaler.Draw(reinterpret_cast<const uint8_t*>(src.data()), f.sw, f.sh, f.sw * 4); });
  }

  VideoFormat format{1280, 720, PixelFormat::Bgra, {30, 1}, ColorMatrix::Bt709, false};
  FrameRing ring(4, nullptr);
  FitPublisher publisher(format);
  auto capture = XcbCapture::Open(XcbCapture::Target::Screen, 0, true);
  // Each iteration grabs through MIT-SHM, fits the grab to the 1280x720 canvas, and publishes into
  // the ring stamped with the current time.
  Report("grab + fit + ring copy, 720p canvas", frames, [&] {
    const auto image = capture->Grab();
    publisher.Fit(image->Data, image->Width, image->Height, image->Stride);
    publisher.Publish(ring, MonoClock::Now());
  }, server.Pid());
  return 0;
}
