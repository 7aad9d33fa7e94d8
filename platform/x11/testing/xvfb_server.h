// XvfbServer: a private X server for one test (its own display number, picked by Xvfb through
// -displayfd), so tests that change monitors, draw windows or kill the server never disturb
// others that run beside them. The root window is black (-br). Ends with SIGTERM (so it removes its socket and lock file), then
// the group is killed. Test code only; header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/process/child_process.h"

namespace brenic::platform::x11::testing {

class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "1920x1080x24") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    options.inherit_fds = {write_end.Get()};
    process_ = ChildProcess::Spawn("/usr/bin/Xvfb",
                                   {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-br"},
                                   options);
    write_end.Reset();
    std::string number;
    for (;;) {
      pollfd p{read_end.Get(), POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) throw std::runtime_error("Xvfb did not start");
      char c;
      const ssize_t n = ::read(read_end.Get(), &c, 1);
      if (n <= 0 || c == '\n') break;
      number.push_back(c);
    }
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
    display_ = ":" + number;
  }
  ~XvfbServer() { Kill(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& Display() const { return display_; }
  pid_t Pid() const { return process_->Pid(); }
  void Kill() {
    if (!process_ || process_->ExitCode()) return;
    ::kill(process_->Pid(), SIGTERM);
    if (!process_->WaitExit(5000)) process_->KillTree();
  }

 private:
  std::shared_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace brenic::platform::x11::testing
