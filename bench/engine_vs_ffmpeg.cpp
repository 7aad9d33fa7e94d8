// Timing program (not run by CI): the engine program recording its default show (4 synthetic
// 1080p30 inputs) against the ffmpeg anchor (four real-time lavfi 1080p30 inputs in a 2x2 grid,
// libx264 with the engine's defaults, AAC, fragmented MP4), alternated in one run, first on every
// core and then on two (cores 0 and 1; children inherit the affinity). Per round: spawn -> ready
// (the engine's listening line; ffmpeg's first progress report), spawn -> a client's welcome and
// full state (engine), CPU % of one core of the process alone and with its children, RSS and PSS
// over a window after a settle time, SIGTERM -> exit, and the recording's frames per second of
// its duration (ffprobe); for the engine also "missed" and "renderMsP99" of its stopped line.
// Usage: engine_vs_ffmpeg ENGINE_BINARY [rounds=3] [settle_s=10] [window_s=30]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "control/tests/ws_test_client.h"

// Passed to posix_spawn so each child gets this program's environment.
extern char** environ;

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using brenic::bench::ProcessCpuSeconds;

// Given to the engine with --token and presented again by the WebSocket client, so both uses must
// match.
constexpr const char* kToken = "engine-vs-ffmpeg-benchmark-token";

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The process and every descendant, read from /proc.
std::vector<pid_t> Tree(pid_t root) {
  // Breadth-first over the process tree: the vector grows while it is walked, so it is indexed
  // rather than iterated, since push_back can invalidate iterators.
  std::vector<pid_t> all{root};
  for (size_t i = 0; i < all.size(); ++i) {
    // A process that has already exited has no task folder; with an error code the iterator comes
    // back empty instead of throwing, and that process simply adds no children.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
      // Each thread has its own children file, so every task of a process is read to catch
      // children started by any of its threads.
      std::ifstream in(task.path() / "children");
      for (pid_t child; in >> child;) all.push_back(child);
    }
  }
  return all;
}

// A "Key:   N kB" line of a /proc file, in KiB.
long long ProcKiB(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  // rfind(key, 0) == 0 is a prefix test; atoll skips the spaces after the key and stops at " kB".
  // A missing file or key yields 0, so a process that exits between Tree and this read adds
  // nothing.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return 0;
}

// The self fields cover the root process alone; the tree fields add every descendant found by
// Tree, the root included.
struct Usage {
  double cpu_self = 0, cpu_tree = 0;
  long long rss_self = 0, rss_tree = 0, pss_self = 0, pss_tree = 0;
};

Usage Sample(pid_t root) {
  Usage u;
  for (pid_t p : Tree(root)) {
    // Any negative reading is clamped to zero so it cannot pull the tree's sum down.
    const double cpu = std::max(0.0, ProcessCpuSeconds(p));
    const long long rss = ProcKiB(p, "status", "VmRSS:");
    const long long pss = ProcKiB(p, "smaps_rollup", "Pss:");
    u.cpu_tree += cpu;
    u.rss_tree += rss;
    u.pss_tree += pss;
    if (p == root) {
      u.cpu_self = cpu;
      u.rss_self = rss;
      u.pss_self = pss;
    }
  }
  return u;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// stdout on a pipe, stderr to /dev/null.
Child Spawn(const std::vector<std::string>& args) {
  // The child's stdout becomes the pipe's write end, and stderr is opened on /dev/null so its
  // output never needs draining.
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // posix_spawn takes non-const char pointers; the strings in args outlive the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  // posix_spawn does no PATH search, so argv[0] must be a full path. Any failure ends the whole
  // program.
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

// What ffprobe reads of a recording: video frames and the container's duration.
struct Probe {
  long long frames = 0;
  double duration = 0;
};

Probe ProbeFile(const std::string& path) {
  Probe p;
  // Counts the packets read from the first video stream as its frames. The prefixes parsed below
  // are 16 characters for nb_read_packets= and 9 for duration=, which is where atoll and atof
  // start.
  const std::string command = "/usr/bin/ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                              "stream=nb_read_packets:format=duration -of default=nw=1 'file:" + path + "' 2>/dev/null";
  FILE* f = ::popen(command.c_str(), "r");
  // If ffprobe cannot be started, frames and duration stay 0, and Print then shows an fps of 0.
  if (!f) return p;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    const std::string text(line);
    if (text.rfind("nb_read_packets=", 0) == 0) p.frames = std::atoll(line + 16);
    if (text.rfind("duration=", 0) == 0) p.duration = std::atof(line + 9);
  }
  ::pclose(f);
  return p;
}

struct Figures {
  // welcome_s, missed and render_p99 stay -1 unless they are measured, which happens only for the
  // engine and only when its output allows it.
  double ready_s = 0, welcome_s = -1, exit_s = 0;
  Usage used;  // cpu as % of one core over the window; memory as the window's peak, KiB
  Probe file;
  long long missed = -1;
  double render_p99 = -1;
  int status = -1;
};

Figures Measure(const std::vector<std::string>& args, const std::string& ready_text, bool engine,
                const std::string& file, double settle, double window) {
  Figures f;
  const auto spawned = Clock::now();
  Child c = Spawn(args);
  char line[65536];
  std::string ready_line;
  // Blocks until a line holds ready_text or the pipe ends. If the child never prints it, ready_s
  // is the time until end of file and ready_line stays empty.
  while (std::fgets(line, sizeof line, c.out)) {
    if (std::string(line).find(ready_text) != std::string::npos) {
      ready_line = line;
      break;
    }
  }
  f.ready_s = Seconds(spawned);
  // Keep draining stdout so neither program ever waits on it; the last line is the engine's
  // stopped line.
  std::mutex last_mu;
  std::string last;
  // The buffer is static to keep 1 MiB off the thread's stack; only one drain thread exists at a
  // time, because each is joined before Measure returns.
  std::thread drain([out = c.out, &last, &last_mu] {
    static char buffer[1 << 20];
    while (std::fgets(buffer, sizeof buffer, out)) {
      std::lock_guard lock(last_mu);
      last = buffer;
    }
  });
  // The engine was started with --port 0, so the port it actually bound is read from its listening
  // line.
  if (engine && !ready_line.empty()) {
    const json::value listening = json::parse(ready_line);
    const auto port = static_cast<uint16_t>(listening.at("port").to_number<int>());
    brenic::engine::control::testing::WsTestClient client(port);
    // welcome_s is set only after the token is accepted and one JSON message arrives within the
    // given wait.
    if (client.Authenticate(kToken) && client.ReadJson(30000)) f.welcome_s = Seconds(spawned);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  // CPU comes from cumulative seconds sampled at both ends of the window. For example, 15 s of CPU
  // over a 30 s window gives 50%, and more than 100% is possible across several cores.
  const Usage u0 = Sample(c.pid);
  const auto t0 = Clock::now();
  Usage peak;
  // Memory peaks come from one sample per second; the sample at the window's start is not part of
  // the peak.
  while (Seconds(t0) < window) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage u = Sample(c.pid);
    peak.rss_self = std::max(peak.rss_self, u.rss_self);
    peak.rss_tree = std::max(peak.rss_tree, u.rss_tree);
    peak.pss_self = std::max(peak.pss_self, u.pss_self);
    peak.pss_tree = std::max(peak.pss_tree, u.pss_tree);
  }
  const Usage u1 = Sample(c.pid);
  const double elapsed = Seconds(t0);
  peak.cpu_self = 100.0 * (u1.cpu_self - u0.cpu_self) / elapsed;
  peak.cpu_tree = 100.0 * (u1.cpu_tree - u0.cpu_tree) / elapsed;
  f.used = peak;
  // exit_s runs from SIGTERM until waitpid has reaped the child.
  const auto term = Clock::now();
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, &f.status, 0);
  f.exit_s = Seconds(term);
  // Joined only after the child is reaped, since the drain thread ends only at the pipe's end of
  // file.
  drain.join();
  std::fclose(c.out);
  if (engine) {
    std::error_code ec;
    // Parsed with an error code, so a last line that is not JSON leaves missed and render_p99 at
    // -1.
    const json::value stopped = json::parse(last, ec);
    if (!ec && stopped.is_object() && stopped.as_object().contains("health")) {
      const json::object& health = stopped.at("health").as_object();
      f.missed = health.at("missed").to_number<long long>();
      f.render_p99 = health.at("renderMsP99").to_number<double>();
    }
  }
  // Probed only after exit, when the recording has been written out.
  f.file = ProbeFile(file);
  return f;
}

void Print(const char* side, const char* cores, int round, const Figures& f) {
  // Memory is printed in MiB (KiB divided by 1024). fps is frames over duration, or 0 when the
  // duration is unknown. rc is the exit code, or -1 when the child ended on a signal.
  std::printf("%-6s %-5s %2d %7.2f %7.2f %6.1f %6.1f %6.0f %6.0f %6.0f %6.0f %6.2f %6.1f %6lld %6.2f %4d\n", side,
              cores, round, f.ready_s, f.welcome_s, f.used.cpu_self, f.used.cpu_tree, f.used.rss_self / 1024.0,
              f.used.rss_tree / 1024.0, f.used.pss_self / 1024.0, f.used.pss_tree / 1024.0, f.exit_s,
              f.file.duration > 0 ? static_cast<double>(f.file.frames) / f.file.duration : 0.0, f.missed,
              f.render_p99, WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_vs_ffmpeg ENGINE_BINARY [rounds] [settle_s] [window_s]\n");
    return 2;
  }
  const std::string engine = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const double settle = argc > 3 ? std::atof(argv[3]) : 10;
  const double window = argc > 4 ? std::atof(argv[4]) : 30;
  // The folder is named after this process's pid, so runs started at the same time do not share
  // files.
  const std::string dir = std::filesystem::temp_directory_path() / ("engine-vs-ffmpeg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  cpu_set_t all;
  // The starting affinity is kept so it can be restored at the end; the second set holds only
  // cores 0 and 1.
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f; %d cores; settle %.0f s, window %.0f s\n", load[0], load[1], load[2],
              CPU_COUNT(&all), settle, window);
  const std::string lavfi = "=size=1920x1080:rate=30";
  const std::string anchor_file = dir + "/anchor.mp4";
  // Four 1080p30 sources are each scaled to 960x540 and tiled 2x2 back to 1920x1080. -progress
  // pipe:1 writes the frame= lines that Measure waits for.
  const std::vector<std::string> anchor{
      "/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-progress", "pipe:1", "-y",
      "-re", "-f", "lavfi", "-i", "smptebars" + lavfi, "-re", "-f", "lavfi", "-i", "testsrc2" + lavfi,
      "-re", "-f", "lavfi", "-i", "smptebars" + lavfi, "-re", "-f", "lavfi", "-i", "testsrc2" + lavfi,
      "-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
      "-filter_complex",
      "[0:v]scale=960:540[a];[1:v]scale=960:540[b];[2:v]scale=960:540[c];[3:v]scale=960:540[d];"
      "[a][b][c][d]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0,format=yuv420p[v]",
      "-map", "[v]", "-map", "4:a", "-c:v", "libx264", "-preset", "faster", "-tune", "zerolatency",
      "-profile:v", "high", "-b:v", "4500k", "-maxrate", "4500k", "-bufsize", "4500k", "-g", "60", "-bf", "0",
      "-c:a", "aac", "-b:a", "160k", "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
      "file:" + anchor_file};
  std::printf("%-6s %-5s %2s %7s %7s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %4s\n", "side", "cores", "rd", "ready",
              "welcome", "cpu%", "cpu%+c", "rssMB", "rss+c", "pssMB", "pss+c", "exit", "fps", "missed", "rndP99",
              "rc");
  for (const bool two_cores : {false, true}) {
    // Set on this process before spawning, so each child starts with the same core set.
    sched_setaffinity(0, sizeof(cpu_set_t), two_cores ? &two : &all);
    const char* cores = two_cores ? "0,1" : "all";
    for (int round = 1; round <= rounds; ++round) {
      // Each engine recording gets its own base per round and per core set, while the anchor
      // rewrites one file each time using -y.
      const std::string base = dir + "/e" + std::to_string(round) + (two_cores ? "-2" : "");
      const Figures e = Measure({engine, "--profile", "balanced", "--port", "0", "--token", kToken, "--record-to",
                                 base},
                                "\"listening\"", true, base + ".mp4", settle, window);
      Print("engine", cores, round, e);
      const Figures a = Measure(anchor, "frame=", false, anchor_file, settle, window);
      Print("ffmpeg", cores, round, a);
      // Both engine figures, self and tree, are divided by the anchor's whole tree, so the engine
      // alone and the engine with its children are each set against all of ffmpeg.
      std::printf("ratio  %-5s %2d %7.2f %7s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f\n", cores, round,
                  e.ready_s / a.ready_s, "", e.used.cpu_self / a.used.cpu_tree, e.used.cpu_tree / a.used.cpu_tree,
                  static_cast<double>(e.used.rss_self) / static_cast<double>(a.used.rss_tree),
                  static_cast<double>(e.used.rss_tree) / static_cast<double>(a.used.rss_tree),
                  static_cast<double>(e.used.pss_self) / static_cast<double>(a.used.pss_tree),
                  static_cast<double>(e.used.pss_tree) / static_cast<double>(a.used.pss_tree), e.exit_s / a.exit_s);
      // Flushed so each round shows at once even when stdout is a pipe and therefore fully
      // buffered.
      std::fflush(stdout);
    }
  }
  // Restores the starting affinity before cleaning up.
  sched_setaffinity(0, sizeof(cpu_set_t), &all);
  std::filesystem::remove_all(dir);
  return 0;
}
