// Test peers for network inputs: real ffmpeg senders (test pattern + tone) as child processes,
// free ports, looks into /proc and the FIFO folder, and the shared hang guard. Test code only.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/tests/eventually.h"
#include "platform/process/child_process.h"

namespace brenic::engine::capture::network::testing {

using ::brenic::testing::Eventually;

// A port the kernel just handed out (type SOCK_DGRAM or SOCK_STREAM) on 127.0.0.1.
inline int FreePort(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool CanBind(int type, int port, const char* address = "127.0.0.1") {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline std::string Cmdline(pid_t pid) {
  // The process may end while it is read: that reads as an empty command line.
  std::string s;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (char& c : s) c = c == '\0' ? ' ' : c;
  return s;
}

// Live processes (not zombies) whose command line holds the text.
inline int ProcessesWith(const std::string& text) {
  int n = 0;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    if (Cmdline(pid).find(text) != std::string::npos) ++n;
  }
  closedir(dir);
  return n;
}

// Entries left in a folder (the private FIFO folders live under XDG_RUNTIME_DIR).
inline int Entries(const std::string& folder) {
  int n = 0;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// ffmpeg sending a 320x240 picture (a moving test pattern unless another lavfi source is named)
// and a 440 Hz tone unless video_only, in real time.
class Sender {
 public:
  Sender(const std::string& format, const std::string& url, bool video_only = false,
         std::vector<std::string> output_options = {}, const std::string& picture = "testsrc2=size=320x240:rate=30") {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                     picture};
    if (!video_only) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15",
                             "-pix_fmt", "yuv420p"});
    if (!video_only) args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
    args.insert(args.end(), output_options.begin(), output_options.end());
    args.insert(args.end(), {"-f", format, url});
    platform::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    child_ = platform::ChildProcess::Spawn("/usr/bin/ffmpeg", args, options);
  }
  ~Sender() { child_->KillTree(); }
  pid_t Pid() const { return child_->Pid(); }
  void Kill() { child_->KillTree(); }

 private:
  std::shared_ptr<platform::ChildProcess> child_;
};

// A loopback HTTP server (python3 -m http.server) serving a folder, ready once it accepts.
class FolderServer {
 public:
  FolderServer(const std::string& folder, int port) {
    platform::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    child_ = platform::ChildProcess::Spawn(
        "/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", folder, std::to_string(port)},
        options);
    ready_ = Eventually([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      return ok;
    });
  }
  ~FolderServer() { child_->KillTree(); }
  bool Ready() const { return ready_; }

 private:
  std::shared_ptr<platform::ChildProcess> child_;
  bool ready_ = false;
};

}  // namespace brenic::engine::capture::network::testing
