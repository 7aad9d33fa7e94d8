// Timing program (not CI): the thumbnail encoder on the headless software device with Debian's
// ffmpeg: six scene pictures a second tapped in turn; tap -> Picture ms p50/p99, the encoder's
// CPU in % of one core, render-thread µs per Tap. Beside it, in the same run, the anchor: the
// encoder's first arguments (no "-threads 1", input queue 4), picture written -> JPEG out.
// Usage: thumb_encode [seconds, default 20].
#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/percentile.h"
#include "core/mono_clock.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/rolling_log.h"
#include "output/feed/jpeg_splitter.h"
#include "output/feed/thumb_feed.h"
#include "platform/process/child_process.h"
#include "render/gpu_device.h"

namespace {

using namespace brenic::engine;
namespace platform = brenic::platform;
using brenic::bench::Percentile;

// Sums fields 14 and 15 of /proc/<pid>/stat, the user and system CPU time in clock ticks, and
// divides by ticks per second. The search starts after the last ')' because the command name in
// parentheses may itself contain spaces or parentheses. Returns -1 when no ')' is found, for
// example when the file could not be read.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Skipping ") " leaves field 3 as the first token, so i starts at 3; the loop stops once field
  // 15 has been added.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first argument list: without "-threads 1" and with an input queue of 4.
std::vector<std::string> FirstArgs() {
  auto args = output::ThumbFeed::Args();
  // The i + 1 bound makes sure every matched flag has a value after it to overwrite.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-thread_queue_size") args[i + 1] = "4";
  }
  const auto threads = std::find(args.begin(), args.end(), "-threads");
  // Removes the flag together with the value that follows it.
  args.erase(threads, threads + 2);
  return args;
}

// Picture written -> its JPEG read, ms, for pictures at 6 a second.
std::vector<double> Anchor(const std::string& ffmpeg, const std::vector<std::string>& args, int pictures) {
  platform::SpawnOptions options;
  options.feed_stdin = true;
  options.capture_stderr = false;
  auto child = platform::ChildProcess::Spawn(ffmpeg, args, options);
  std::mutex mu;
  std::map<int, int64_t> written;
  std::vector<double> ms;
  // The reader thread takes ownership of the child's stdout and reads it in 64 KiB chunks until
  // read returns zero or an error. The splitter hands over each complete JPEG, and n counts them
  // in order, so the nth JPEG is timed against the nth picture written. The map is locked because
  // the writing loop fills it at the same time.
  std::thread reader([&, out = child->TakeStdout()] {
    output::JpegSplitter splitter;
    int n = 0;
    uint8_t buffer[65536];
    for (ssize_t got; (got = ::read(out.Get(), buffer, sizeof buffer)) > 0;) {
      splitter.Push(std::span<const uint8_t>(buffer, static_cast<std::size_t>(got)), [&](std::vector<uint8_t>) {
        const int64_t now = MonoClock::Now();
        std::lock_guard lock(mu);
        ms.push_back(MonoClock::ToMs(now - written[n++]));
      });
    }
  });
  std::vector<uint8_t> picture(output::ThumbFeed::kPictureBytes, 100);
  for (int i = 0; i < pictures; ++i) {
    // Only the first 1280 * 20 bytes change from one picture to the next; the value wraps modulo
    // 256, so i = 29 gives 261 - 256 = 5.
    std::fill(picture.begin(), picture.begin() + 1280 * 20, uint8_t(i * 9));
    {
      std::lock_guard lock(mu);
      // The time is taken before the write, so the latency includes the time spent writing to the
      // pipe.
      written[i] = MonoClock::Now();
    }
    child->WriteStdin(picture.data(), picture.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 6));
  }
  // The child is ended before the join because the reader loop returns only when read reaches end
  // of output.
  child->End(5000);
  reader.join();
  std::sort(ms.begin(), ms.end());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // With an argument the run lasts at least 3 seconds, and an unparsable one counts as 0 and so
  // becomes 3. That always leaves more than the 6 warm-up taps.
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  const auto ffmpeg = output::ffmpeg::FfmpegLocator::Find(std::nullopt);
  if (!ffmpeg) return 1;
  render::GpuDeviceOptions options;
  options.Display = platform::gl::DisplayKind::Headless;
  render::GpuDevice device(0, true, options);
  device.Context()->Release();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f, %ld cores online\n", load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));

  output::ffmpeg::RollingLog log("/tmp/brenic-thumb-encode.log");
  auto feed = std::make_shared<output::ThumbFeed>(device, *ffmpeg, log);
  std::mutex mu;
  std::map<std::string, int64_t> tapped;
  std::vector<double> latency;
  feed->SetPictureHandler([&](const std::string& tag, std::vector<uint8_t>) {
    const int64_t now = MonoClock::Now();
    std::lock_guard lock(mu);
    latency.push_back(MonoClock::ToMs(now - tapped[tag]));
  });
  feed->Start();
  while (!feed->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<int64_t> taps;
  double cpu0 = 0;
  int64_t t0 = 0;
  std::thread render([&] {
    auto context = device.CreateContext("render-clock");
    context->MakeCurrent();
    {
      platform::gl::GlTexture thumb(GL_RGBA8, 320, 180);
      std::vector<uint8_t> pixels(output::ThumbFeed::kPictureBytes, 50);
      // The first 6 taps, one second, are warm-up. They are left out of the CPU window, the Tap
      // timings and, further down, the latencies.
      for (int i = 0; i < seconds * 6; ++i) {
        if (i == 6) {
          cpu0 = CpuSeconds(feed->Pid());
          t0 = MonoClock::Now();
        }
        std::fill(pixels.begin(), pixels.begin() + 1280 * 40, uint8_t(i * 5));
        thumb.Upload(GL_BGRA, pixels.data());
        // Waits for the upload to finish, so neither the tap timestamp nor the Tap timing includes
        // upload work.
        glFinish();
        const std::string tag = "scene " + std::to_string(i);
        {
          std::lock_guard lock(mu);
          // Recorded under the lock before Tap, because the picture handler may run on another
          // thread as soon as the tap is made.
          tapped[tag] = MonoClock::Now();
        }
        const int64_t start = MonoClock::Now();
        feed->Tap(0, tag, thumb);
        if (i >= 6) taps.push_back(MonoClock::Now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 6));
      }
    }
    // The texture's inner scope has already closed, so the texture is destroyed while this context
    // is still current.
    context->Release();
  });
  render.join();
  // Percent of one core is CPU seconds used divided by wall seconds since the 7th tap: for
  // example, 0.9 s over 18 s gives 5 %.
  const double cpu = 100.0 * (CpuSeconds(feed->Pid()) - cpu0) / (MonoClock::ToMs(MonoClock::Now() - t0) / 1000.0);
  // Gives the last pictures time to arrive before the feed is disposed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  feed->Dispose();
  std::sort(taps.begin(), taps.end());
  std::vector<double> ours;
  {
    std::lock_guard lock(mu);
    // Drops the first 6 latencies in arrival order to match the warm-up taps; min avoids running
    // past the end when fewer than 6 arrived.
    ours.assign(latency.begin() + std::min<std::size_t>(6, latency.size()), latency.end());
  }
  std::sort(ours.begin(), ours.end());
  // Runs after the feed is disposed, so the two encoders never compete for CPU at the same time.
  const auto anchor = Anchor(*ffmpeg, FirstArgs(), seconds * 6);
  // The picture count adds back the 6 dropped warm-up pictures. Tap timings are divided by 1000 to
  // print microseconds.
  std::printf("tap -> Picture p50 %.2f ms p99 %.2f ms (%zu pictures); encoder %.2f %% of a core; Tap p50 %.0f us p99 %.0f us\n",
              Percentile(ours, 0.5), Percentile(ours, 0.99), ours.size() + 6, cpu, Percentile(taps, 0.5) / 1000.0,
              Percentile(taps, 0.99) / 1000.0);
  std::printf("anchor, first arguments: written -> JPEG p50 %.2f ms p99 %.2f ms (ratio ours/anchor p50 %.3f)\n",
              Percentile(anchor, 0.5), Percentile(anchor, 0.99),
              Percentile(anchor, 0.5) > 0 ? Percentile(ours, 0.5) / Percentile(anchor, 0.5) : 0);
  device.Dispose();
  return 0;
}
