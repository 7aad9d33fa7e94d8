// Network input latency at 1080p30: this program writes raw NV12 frames carrying their frame code
// (FrameCode) into an ffmpeg publisher (libx264 veryfast, zerolatency, g 30, no sound) and a NetworkSource
// receives them; latency = ring arrival of a frame - the moment its raw frame was written.
// Per protocol: p50/p99 ms and the receiving ffmpeg's CPU in % of a core.
//   network_latency [seconds]   (RTMP needs BRENIC_TEST_RTMP_URL = rtmp://host:port/app)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentile.h"
#include "capture/network/network_source.h"
#include "capture/network/tests/senders.h"
#include "capture/tests/frame_reader.h"
#include "core/frame_code.h"
#include "core/frame_lease.h"
#include "core/mono_clock.h"
#include "platform/process/child_process.h"

namespace {

using namespace brenic::engine;
using namespace brenic::engine::capture::network;
using brenic::bench::Percentile;
using testing::FreePort;

// CPU seconds of the live processes whose command line holds both texts.
double CpuOf(const std::string& a, const std::string& b) {
  double total = 0;
  // Fields 14 and 15 of /proc/<pid>/stat are in clock ticks, so they are divided by this rate to
  // get seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    // Non-numeric entries such as "self" parse to 0 and are skipped, as are any processes whose
    // command line lacks either text.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string c = testing::Cmdline(pid);
    if (c.find(a) == std::string::npos || c.find(b) == std::string::npos) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> f;
    // Parsing starts after the last ')' because the command name in field 2 may itself hold
    // spaces; the first token is then field 3, so f[11] and f[12] are fields 14 and 15 (user and
    // system time).
    size_t start = line.rfind(')') + 2;
    for (size_t end; (end = line.find(' ', start)) != std::string::npos; start = end + 1) f.push_back(line.substr(start, end - start));
    if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / ticks;
  }
  closedir(dir);
  return total;
}

// receive is the URL given to NetworkSource, publish the URL the ffmpeg publisher writes to with
// muxer format, and publish_options are extra arguments for both publishers.
struct Case {
  std::string name, receive, publish, format;
  std::vector<std::string> publish_options;
};

void Measure(const Case& c, int seconds) {
  const VideoFormat format{1920, 1080, PixelFormat::Nv12, {30, 1}, ColorMatrix::Bt709, false};
  NetworkSource source("bench", c.receive, 1920, 1080, {30, 1},
                       []() -> std::optional<std::string> { return std::string("/usr/bin/ffmpeg"); });
  source.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a listener is up first

  // The publisher reads raw 1080p30 NV12 from its stdin ("-") and encodes it with the settings
  // named at the top.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12",
                                   "-s", "1920x1080", "-r", "30", "-i", "-", "-c:v", "libx264", "-preset",
                                   "veryfast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p"};
  args.insert(args.end(), c.publish_options.begin(), c.publish_options.end());
  args.insert(args.end(), {"-f", c.format, c.publish});
  brenic::platform::SpawnOptions options;
  options.feed_stdin = true;
  options.capture_stdout = false;
  options.capture_stderr = false;
  // A stream without sound costs the receiver one attempt (it then drops its sound output), which
  // also ends a connection-oriented sender: a first publisher is spent on that.
  {
    std::vector<std::string> primer_args = {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                            "testsrc2=size=320x240:rate=30", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"};
    primer_args.insert(primer_args.end(), c.publish_options.begin(), c.publish_options.end());
    primer_args.insert(primer_args.end(), {"-f", c.format, c.publish});
    brenic::platform::SpawnOptions quiet;
    quiet.capture_stdout = quiet.capture_stderr = false;
    auto primer = brenic::platform::ChildProcess::Spawn("/usr/bin/ffmpeg", primer_args, quiet);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    primer->KillTree();
  }
  auto publisher = brenic::platform::ChildProcess::Spawn("/usr/bin/ffmpeg", args, options);

  std::mutex mu;
  // Maps each frame number to the monotonic time it was handed to the publisher.
  std::map<uint32_t, int64_t> written;  // guarded by mu
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> frame(static_cast<size_t>(format.BufferSize()), 128);
    // Luma is set to 90 and chroma stays at 128, giving a flat grey picture that FrameCode then
    // marks with the frame number.
    std::fill(frame.begin(), frame.begin() + 1920 * 1080, 90);
    int64_t start = MonoClock::Now();
    for (uint32_t n = 1; !stop.load(); ++n) {
      // A live camera sends from now on: after a stall (a sender waiting for its receiver) the
      // schedule moves on instead of bursting the missed frames.
      if (MonoClock::Now() - (start + format.Fps.QpcAt(n)) > format.Fps.QpcAt(2)) {
        start = MonoClock::Now() - format.Fps.QpcAt(n);
      }
      const int64_t due = start + format.Fps.QpcAt(n);
      while (MonoClock::Now() < due) std::this_thread::sleep_for(std::chrono::microseconds(500));
      FrameCode::Write(frame, format, n);
      {
        std::lock_guard lock(mu);
        // The time is stamped after the code is written but before the pipe write, so the measured
        // latency includes the stdin write, encoding, transport and decoding.
        written[n] = MonoClock::Now();
      }
      if (publisher->WriteStdin(frame.data(), frame.size()) != 0) break;  // CloseStdin ends a blocked write
    }
  });

  const auto ring = source.Ring();
  std::vector<double> latency;
  int64_t seq = 0;
  double cpu0 = -1;
  // The run allows 8 s beyond the measured seconds to cover start-up and the 2 s settling period.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 8);
  auto measuring_from = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < until) {
    ring->Written().WaitFor(std::chrono::milliseconds(100));
    // seq is advanced to each acquired frame, so the next acquire is asked for something after it.
    auto lease = FrameLease::TryAcquireLatest(ring, seq);
    if (!lease) continue;
    const FrameView& v = lease.View();
    seq = v.Seq;
    const auto code = capture::testing_frames::ReadCode({v.Data, static_cast<size_t>(v.Format.BufferSize())}, v.Format);
    // Frames without a readable code are skipped and do not start the settling timer.
    if (!code) continue;
    if (measuring_from == std::chrono::steady_clock::time_point::max()) {
      // The first coded frame starts a 2 s window during which frames are read but not measured.
      measuring_from = std::chrono::steady_clock::now() + std::chrono::seconds(2);  // settle first
    }
    if (std::chrono::steady_clock::now() < measuring_from) continue;
    if (cpu0 < 0) cpu0 = CpuOf("pipe:1", c.receive.substr(0, c.receive.find('?')));
    std::lock_guard lock(mu);
    auto it = written.find(*code);
    // Both times come from MonoClock, so arrival minus write time is the end-to-end latency for
    // that frame number.
    if (it != written.end()) latency.push_back(MonoClock::ToMs(v.Arrival - it->second));
  }
  // If measuring never started, the CPU figure is reported as 0.
  const double cpu = cpu0 < 0 ? 0 : CpuOf("pipe:1", c.receive.substr(0, c.receive.find('?'))) - cpu0;
  stop = true;
  // Closing stdin after stop is set unblocks a write stuck on a receiver that stopped reading, so
  // the join below can return.
  publisher->CloseStdin();
  writer.join();
  publisher->KillTree();
  std::sort(latency.begin(), latency.end());
  if (latency.empty()) std::printf("  (no frames: %s, %zu written)\n", source.LastError().value_or("no error").c_str(), written.size());
  std::printf("%-18s frames %4zu  p50 %7.1f ms  p99 %7.1f ms  receiver %5.1f %% of a core\n", c.name.c_str(),
              latency.size(), Percentile(latency, 0.5), Percentile(latency, 0.99), cpu * 100.0 / seconds);
  source.Dispose();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<Case> cases;
  {
    const std::string port = std::to_string(FreePort(SOCK_DGRAM));
    // pkt_size 1316 is seven 188-byte MPEG-TS packets, so each datagram carries whole TS packets.
    cases.push_back({"udp", "udp://127.0.0.1:" + port, "udp://127.0.0.1:" + port + "?pkt_size=1316", "mpegts", {}});
  }
  // ffmpeg's SRT latency option is in microseconds, so the two cases run with 120 ms and 20 ms.
  for (const char* latency : {"120000", "20000"}) {
    const std::string port = std::to_string(FreePort(SOCK_DGRAM));
    const std::string q = std::string("?latency=") + latency;
    // The receiver listens and the publisher calls it, so the source can be started first.
    cases.push_back({std::string("srt latency ") + latency, "srt://127.0.0.1:" + port + q + "&mode=listener",
                     "srt://127.0.0.1:" + port + q + "&mode=caller&pkt_size=1316", "mpegts", {}});
  }
  {
    const std::string port = std::to_string(FreePort(SOCK_STREAM));
    const std::string url = "http://127.0.0.1:" + port + "/live.ts";
    // With "-listen 1" the publishing ffmpeg serves the stream over HTTP and the receiver connects
    // to it as a client.
    cases.push_back({"http", url, url, "mpegts", {"-listen", "1"}});
  }
  if (const char* rtmp = std::getenv("BRENIC_TEST_RTMP_URL")) {
    // The process id in the stream name keeps concurrent runs apart on a shared RTMP server.
    const std::string url = std::string(rtmp) + "/bench" + std::to_string(getpid());
    cases.push_back({"rtmp (nginx)", url, url, "flv", {}});
  }
  // Cases run one after another, each with its own source, publishers and port.
  for (const Case& c : cases) Measure(c, seconds);
  return 0;
}
