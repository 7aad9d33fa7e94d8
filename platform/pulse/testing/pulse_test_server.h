// Test helpers for PulseAudio (test code only; header-only).
// - BRENIC_PULSE_SERVER_OR_SKIP(var): the shared daemon that scripts/test.sh starts
//   (PULSE_SERVER); without one the test is skipped, or fails when BRENIC_REQUIRE_PULSE=1.
// - PulseModule: a module loaded with pactl for one test and unloaded at its end (names must be
//   unique: tests run side by side on the shared daemon; UniqueName helps).
// - PulseDaemon: a private daemon for tests that kill or freeze it, in its own folder, our
//   child (--daemonize=no), killed by its PID.
#pragma once

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/tests/eventually.h"
#include "platform/process/captured_run.h"
#include "platform/process/child_process.h"
#include "platform/pulse/pulse_connection.h"

namespace brenic::platform::testing {

inline std::string SharedPulseServer() {
  const char* server = std::getenv("PULSE_SERVER");
  return server ? server : "";
}

inline bool PulseRequired() {
  const char* v = std::getenv("BRENIC_REQUIRE_PULSE");
  return v && std::string(v) == "1";
}

#define BRENIC_PULSE_SERVER_OR_SKIP(var)                                              \
  const std::string var = ::brenic::platform::testing::SharedPulseServer();           \
  if (var.empty()) {                                                                  \
    if (::brenic::platform::testing::PulseRequired()) GTEST_FAIL() << "no PULSE_SERVER"; \
    GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";                      \
  }

// A name no other test process uses: tag + "_" + pid + "_" + a counter.
inline std::string UniqueName(const std::string& tag) {
  static int counter = 0;
  return tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// A daemon listens with a backlog of 5: while its main loop is behind (a loaded machine, several
// test processes connecting at once) a further connect fails with EAGAIN, which libpulse reports
// as "Connection refused". Nothing was done then, so the call is repeated for as long as the shared
// hang guard waits; a daemon that is really gone still fails after that.
inline CapturedRun Pactl(const std::string& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", server});
  CapturedRun run;
  ::brenic::testing::Eventually([&] {
    run = RunCaptured("/usr/bin/pactl", args, 10000);
    return run.exit_code == 0 || run.err.find("Connection refused") == std::string::npos;
  });
  return run;
}

class PulseModule {
 public:
  // arguments: "module-null-sink sink_name=..." (split on spaces; values hold none).
  PulseModule(std::string server, const std::string& arguments) : server_(std::move(server)) {
    std::vector<std::string> args{"load-module"};
    size_t start = 0;
    while (start < arguments.size()) {
      size_t end = arguments.find(' ', start);
      if (end == std::string::npos) end = arguments.size();
      if (end > start) args.push_back(arguments.substr(start, end - start));
      start = end + 1;
    }
    const CapturedRun r = Pactl(server_, args);
    if (r.exit_code != 0) throw std::runtime_error("load-module failed: " + r.err);
    index_ = std::stoi(r.out);
  }
  ~PulseModule() { Unload(); }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;

  int Index() const { return index_; }
  // Unloads now (repeatable); true when pactl succeeded.
  bool Unload() {
    if (index_ < 0) return true;
    const CapturedRun r = Pactl(server_, {"unload-module", std::to_string(index_)});
    index_ = -1;
    return r.exit_code == 0;
  }

 private:
  std::string server_;
  int index_ = -1;
};

class PulseDaemon {
 public:
  // modules: extra -L arguments ("module-null-sink sink_name=x ..."), after the native protocol.
  // dir: the folder to run in (its socket is dir/native), made by the caller; "" = a new one.
  explicit PulseDaemon(const std::vector<std::string>& modules = {}, const std::string& dir = "") {
    if (dir.empty()) {
      dir_ = MakeFolder();
    } else {
      dir_ = dir;
    }
    server_ = ServerIn(dir_);
    // No session bus: a daemon that finds one registers a name there, and every later daemon
    // on the same bus then exits ("D-Bus name org.PulseAudio1 already taken").
    std::vector<std::string> args{"-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "PULSE_STATE_PATH=" + dir_ + "/state",
                                  "PULSE_CONFIG_PATH=" + dir_ + "/config",
                                  "PULSE_COOKIE=" + dir_ + "/cookie",
                                  "/usr/bin/pulseaudio",
                                  "--daemonize=no",
                                  "-n",
                                  "--exit-idle-time=-1",
                                  "--disallow-exit",
                                  "--log-target=file:" + dir_ + "/pulse.log",
                                  "-L",
                                  "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" + dir_ +
                                      "/native"};
    for (const std::string& m : modules) {
      args.push_back("-L");
      args.push_back(m);
    }
    SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    process_ = ChildProcess::Spawn("/usr/bin/env", args, options);
    const bool up = ::brenic::testing::Eventually([&] {
      try {
        PulseConnection probe(server_, "pa-probe", false, nullptr, std::chrono::milliseconds(2000));
        return true;
      } catch (const std::exception&) {
        // A daemon that gave up (a clash with another one, a bad module) says why in its log.
        if (process_->WaitExit(0)) throw std::runtime_error("the private PulseAudio daemon exited: " + LogTail());
        return false;
      }
    });
    if (!up) throw std::runtime_error("the private PulseAudio daemon did not start: " + LogTail());
  }
  ~PulseDaemon() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // A fresh folder for a daemon, and the server address a daemon started there will have.
  static std::string MakeFolder() {
    char pattern[] = "/tmp/brenic-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    return pattern;
  }
  static std::string ServerIn(const std::string& dir) { return "unix:" + dir + "/native"; }

  // The daemon log's last error line (E:), else its last line.
  std::string LogTail() const {
    std::ifstream log(dir_ + "/pulse.log");
    std::string line, last, last_error;
    while (std::getline(log, line)) {
      if (line.empty()) continue;
      last = line;
      if (line.rfind("E: ", 0) == 0) last_error = line;
    }
    return last_error.empty() ? last : last_error;
  }

  const std::string& Server() const { return server_; }
  pid_t Pid() const { return process_->Pid(); }
  void Freeze() { ::kill(process_->Pid(), SIGSTOP); }
  // Puts every thread of the daemon at real-time priority, as a desktop's rtkit would: pipe
  // devices run theirs at normal priority, and a machine loaded past its cores then delays them
  // by tens of ms. Returns the threads raised.
  int RaiseToRealtime(int priority = 15) {
    int raised = 0;
    const std::string tasks = "/proc/" + std::to_string(process_->Pid()) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      sched_param param{};
      param.sched_priority = priority;
      raised += ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
    }
    return raised;
  }
  void Thaw() { ::kill(process_->Pid(), SIGCONT); }
  // Ends the daemon at once (repeatable).
  void Kill() {
    if (!process_ || process_->ExitCode()) return;
    ::kill(process_->Pid(), SIGKILL);
    ::kill(process_->Pid(), SIGCONT);
    if (!process_->WaitExit(5000)) process_->KillTree();
  }

 private:
  std::string dir_;
  std::string server_;
  std::shared_ptr<ChildProcess> process_;
};

}  // namespace brenic::platform::testing
