// Test child for the process layer.
//   report            print "fds=0,1,2 pgid_is_pid=1 blocked=<n> pipe_ignored=0 death_signal=<n>" on
//                     stdout
//   exit N            exit with code N
//   signal N          raise signal N (with its default action)
//   err TEXT          write TEXT to stderr as it is, then exit 0
//   nice              print its nice value on stdout
//   orphan            start "sleep 1000" from a thread that then ends, print its pid on stdout,
//                     and wait to be killed
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/process/child_process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "report") {
    std::string fds;
    DIR* dir = opendir("/proc/self/fd");
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      if (!fds.empty()) fds += ",";
      fds += e->d_name;
    }
    closedir(dir);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    int n_blocked = 0;
    for (int sig = 1; sig < 32; ++sig) n_blocked += sigismember(&blocked, sig) == 1;
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    int death_signal = -1;
    prctl(PR_GET_PDEATHSIG, &death_signal);
    std::printf("fds=%s pgid_is_pid=%d blocked=%d pipe_ignored=%d death_signal=%d\n", fds.c_str(),
                getpgrp() == getpid(), n_blocked, pipe_action.sa_handler == SIG_IGN, death_signal);
    return 0;
  }
  if (mode == "nice") {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    std::printf("%d\n", errno == 0 ? nice : 99);
    return 0;
  }
  if (mode == "orphan") {
    std::shared_ptr<brenic::platform::ChildProcess> sleeper;
    std::thread([&] { sleeper = brenic::platform::ChildProcess::Spawn("/bin/sleep", {"1000"}); }).join();
    std::printf("%d\n", static_cast<int>(sleeper->Pid()));
    std::fflush(stdout);
    for (;;) pause();
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "signal" && argc > 2) {
    raise(std::atoi(argv[2]));
    return 1;
  }
  if (mode == "err" && argc > 2) {
    [[maybe_unused]] auto n = write(2, argv[2], std::strlen(argv[2]));
    return 0;
  }
  return 2;
}
