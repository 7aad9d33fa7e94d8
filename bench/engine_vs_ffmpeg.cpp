// Timing program (not run by CI): the engine program recording its default show (4 synthetic
// 1080p30 inputs) against the ffmpeg anchor (four real-time lavfi 1080p30 inputs in a 2x2 grid,
// libx264 with the engine's defaults, AAC, fragmented MP4), alternated in one run. Per round:
// spawn -> ready (the engine's listening line; ffmpeg's first progress report), CPU % of one core
// and RSS of the process with its children over a window after a settle time, SIGTERM -> exit.
// Usage: engine_vs_ffmpeg ENGINE_BINARY [rounds=3] [settle_s=10] [window_s=30]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The process and every descendant, read from /proc.
std::vector<pid_t> Tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child; in >> child;) all.push_back(child);
    }
  }
  return all;
}

// utime + stime in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

long long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

long long TreeCpu(pid_t root) {
  long long sum = 0;
  for (pid_t p : Tree(root)) sum += CpuTicks(p);
  return sum;
}

long long TreeRss(pid_t root) {
  long long sum = 0;
  for (pid_t p : Tree(root)) sum += RssKiB(p);
  return sum;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// stdout on a pipe, stderr to /dev/null.
Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

struct Figures {
  double ready_s = 0, cpu_pct = 0, rss_mb = 0, exit_s = 0;
  int status = -1;
};

Figures Measure(const std::vector<std::string>& args, const std::string& ready_text, double settle, double window) {
  Figures f;
  const auto spawned = Clock::now();
  Child c = Spawn(args);
  char line[4096];
  while (std::fgets(line, sizeof line, c.out)) {
    if (std::string(line).find(ready_text) != std::string::npos) break;
  }
  f.ready_s = Seconds(spawned);
  // Keep draining stdout so neither program ever waits on it.
  std::thread drain([out = c.out] {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const long long cpu0 = TreeCpu(c.pid);
  const auto t0 = Clock::now();
  long long rss_max = 0;
  while (Seconds(t0) < window) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_max = std::max(rss_max, TreeRss(c.pid));
  }
  f.cpu_pct = 100.0 * static_cast<double>(TreeCpu(c.pid) - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
              Seconds(t0);
  f.rss_mb = static_cast<double>(rss_max) / 1024.0;
  const auto term = Clock::now();
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, &f.status, 0);
  f.exit_s = Seconds(term);
  drain.join();
  std::fclose(c.out);
  return f;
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
  const std::string dir = std::filesystem::temp_directory_path() / ("engine-vs-ffmpeg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f; settle %.0f s, window %.0f s\n", load[0], load[1], load[2], settle,
              window);
  const std::string lavfi = "=size=1920x1080:rate=30";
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
      dir + "/anchor.mp4"};
  std::printf("%-7s %5s %9s %9s %9s %9s %6s\n", "side", "round", "ready s", "cpu %", "rss MB", "exit s", "status");
  for (int round = 1; round <= rounds; ++round) {
    const Figures e = Measure({engine, "--profile", "balanced", "--record-to", dir + "/e"}, "\"listening\"",
                              settle, window);
    std::printf("%-7s %5d %9.2f %9.1f %9.1f %9.2f %6d\n", "engine", round, e.ready_s, e.cpu_pct, e.rss_mb, e.exit_s,
                WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1);
    const Figures a = Measure(anchor, "frame=", settle, window);
    std::printf("%-7s %5d %9.2f %9.1f %9.1f %9.2f %6d\n", "ffmpeg", round, a.ready_s, a.cpu_pct, a.rss_mb, a.exit_s,
                WIFEXITED(a.status) ? WEXITSTATUS(a.status) : -1);
    std::printf("ratio   %5d %9.2f %9.2f %9.2f %9.2f\n", round, e.ready_s / a.ready_s, e.cpu_pct / a.cpu_pct,
                e.rss_mb / a.rss_mb, e.exit_s / a.exit_s);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
