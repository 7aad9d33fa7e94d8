// Web page input at 1080p: an animated canvas page from a loopback server, shown for a while
// paced to 30 fps and unpaced; prints new pictures per second, the browser's CPU (its whole
// process group, from /proc) in cores, and the decode + fit cost of one 1080p JPEG frame.
//   web_page [seconds] [width height]     (as root, set BRENIC_BROWSER_NO_SANDBOX=1)
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentile.h"
#include "capture/screen/fit_scaler.h"
#include "capture/web/tests/http_server.h"
#include "capture/web/web_page_source.h"
#include "capture/wic_jpeg.h"
#include "core/mono_clock.h"

namespace {

using namespace brenic::engine;
using namespace brenic::engine::capture;
using brenic::bench::Percentile;

// CPU seconds of every process in a group.
double GroupCpuSeconds(pid_t group) {
  double total = 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Scans every /proc entry. Names that are not numbers parse to 0 and are skipped, and so is a
  // pid whose getpgid fails or names another group.
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || getpgid(pid) != group) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    size_t start = close + 2;
    // Splits on spaces after ") ", so f[0] is field 3 and f[11] and f[12] are fields 14 and 15,
    // the user and system ticks. A token with no trailing space is never added, which the size
    // check below allows for.
    for (size_t end; (end = line.find(' ', start)) != std::string::npos; start = end + 1) f.push_back(line.substr(start, end - start));
    if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / ticks;
  }
  closedir(dir);
  return total;
}

// Every animation frame repaints the whole canvas with a shifting hue, moving text and 40 moving
// squares, so consecutive frames always differ.
const char* kPage =
    "<html><body style='margin:0;overflow:hidden'><canvas id=c width=1920 height=1080></canvas><script>"
    "const x=document.getElementById('c').getContext('2d');let n=0;function f(){n++;"
    "x.fillStyle='hsl('+(n%360)+',70%,40%)';x.fillRect(0,0,1920,1080);x.fillStyle='#fff';x.font='120px sans-serif';"
    "x.fillText('frame '+n,200+(n*7)%1200,540);for(let i=0;i<40;i++){x.fillRect((n*13+i*97)%1920,(i*53)%1080,60,60);}"
    "requestAnimationFrame(f);}f();</script></body></html>";

void Run(bool paced, int seconds, int width, int height, web::testing::HttpServer& server) {
  // Each run gets a new browser, so the paced and unpaced figures do not share one browser
  // process.
  auto browser = web::Browser::Create();
  web::WebPageSource source("bench", server.Url("/anim"), width, height, {30, 1}, browser, paced);
  source.Start();
  // Waits at most 600 × 100 ms = 60 s for the connection, then measures anyway; the printed state
  // shows whether it connected.
  for (int i = 0; i < 600 && source.State() != SourceState::Connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up
  const auto stats = source.Stats();
  const auto s0 = stats->Snapshot();
  // Passes the browser's pid as the process group to sum.
  const double cpu0 = GroupCpuSeconds(browser->Pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto s1 = stats->Snapshot();
  const double cpu = GroupCpuSeconds(browser->Pid()) - cpu0;
  // Counts only new pictures: received minus frozen, taken as a difference across the window. For
  // example, received going from 300 to 600 while frozen goes from 0 to 30 over 10 s gives 27
  // pictures a second.
  const double fps = static_cast<double>((s1.Received - s1.Frozen) - (s0.Received - s0.Frozen)) / elapsed;
  std::printf("%-8s %5.1f new pictures/s, browser %4.2f cores, state %d\n", paced ? "paced" : "unpaced", fps,
              cpu / elapsed, static_cast<int>(source.State()));
  source.Dispose();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // A width and height are used only when both are given; a width alone is ignored.
  const int width = argc > 3 ? std::atoi(argv[2]) : 1920, height = argc > 3 ? std::atoi(argv[3]) : 1080;
  web::testing::HttpServer server;
  server.Page("/anim", kPage);
  Run(false, seconds, width, height, server);
  Run(true, seconds, width, height, server);

  // Decode + fit of one 1080p frame (a picture with detail, quality 90 like the screencast).
  WicJpeg jpeg;
  std::vector<uint8_t> bgr(size_t(1920) * 1080 * 3);
  // Gives the picture detail so it does not compress trivially; i / 5760 is the row, since a row
  // is 1920 × 3 bytes.
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>((i * 7 + (i / 5760) * 3) ^ (i >> 9));
  const std::vector<uint8_t> frame = jpeg.Encode(bgr.data(), 1920 * 3, 1920, 1080);
  std::vector<uint8_t> pixels;
  screen::FitScaler scaler(1920, 1080);
  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    const int64_t t0 = MonoClock::Now();
    // The decoded width and height set the fit's input, and 4 bytes per BGRA pixel give the row
    // stride.
    const auto [w, h] = jpeg.DecodeBgra(frame, pixels, 16384, 16384);
    scaler.Draw(pixels.data(), w, h, w * 4);
    ms.push_back(MonoClock::ToMs(MonoClock::Now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  // The JPEG size is printed in whole KiB, rounded down.
  std::printf("decode + fit 1080p JPEG (%zu KiB): p50 %.2f ms, p99 %.2f ms\n", frame.size() / 1024, Percentile(ms, 0.5),
              Percentile(ms, 0.99));
  return 0;
}
