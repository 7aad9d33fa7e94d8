#include "vcam-module/camera_install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "output/vcam/vcam_host_lock.h"
#include "output/vcam/vcam_name.h"
#include "vcam-module/registration.h"
#include "vcam-module/vcam_abi.h"

extern char** environ;

namespace brenic::vcam::module {

namespace {

thread_local std::string last_error;

int32_t Failed(int32_t code, std::string why) {
  last_error = std::move(why);
  return code;
}

// The text of a result code made from a system error number, else the code in hexadecimal.
std::string CodeText(int32_t code) {
  const auto bits = static_cast<uint32_t>(code);
  if ((bits & 0xFFFF0000u) == 0x80070000u) return std::strerror(static_cast<int>(bits & 0xFFFFu));
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", bits);
  return text;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The host's reason: its last line, without the program's name.
std::string HostReason(const std::string& text) {
  const std::size_t end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return {};
  const std::size_t newline = text.rfind('\n', end);
  std::string line = text.substr(newline == std::string::npos ? 0 : newline + 1);
  line.erase(line.find_last_not_of("\r\n ") + 1);
  const std::string prefix = std::string(CameraInstall::kHostName) + ": ";
  if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
  return line.substr(0, 1024);
}

// Spawns the host with --detach and reaps it once the host serves or has died; the host's daemon
// half lives on without a parent. Its standard error comes here: the daemon half lets go of it
// once it serves, its starting half when it ends, so the end of the stream marks the answer.
int32_t SpawnDetached(const std::string& host) {
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return Failed(ErrnoResult(errno), std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  // The caller's blocked signals and ignored SIGPIPE must not reach the daemon.
  sigset_t empty, pipe;
  sigemptyset(&empty);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &pipe);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string clsid = kClsidCameraText;
  char arg_clsid[] = "--clsid";
  char arg_detach[] = "--detach";
  std::string path = host;
  char* argv[] = {path.data(), arg_clsid, clsid.data(), arg_detach, nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(errors[1]);
  if (error != 0) {
    ::close(errors[0]);
    return Failed(ErrnoResult(error), host + ": " + std::strerror(error));
  }
  std::string text;
  bool ended = false;
  const int64_t deadline = NowMs() + CameraInstall::kStartMs;
  for (int64_t left; !ended && (left = deadline - NowMs()) > 0;) {
    pollfd in{errors[0], POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[1024];
    const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 8192) text.erase(0, text.size() - 8192);
  }
  ::close(errors[0]);
  // Out of time: the starting half goes; a daemon half still starting finds nobody to tell.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    return Failed(ErrnoResult(ETIMEDOUT),
                  "the camera host did not start within " + std::to_string(CameraInstall::kStartMs / 1000) + " s");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kOk;
  std::string reason = HostReason(text);
  if (reason.empty()) {
    reason = WIFEXITED(status) ? "the camera host ended with status " + std::to_string(WEXITSTATUS(status))
                               : "the camera host was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return Failed(kFail, reason);
}

}  // namespace

std::string CameraInstall::DropInPath() {
  return Registration::ConfigHome() + "/pipewire/pipewire.conf.d/50-brenic-live-camera.conf";
}

std::string CameraInstall::DropInText(const std::string& host_path, const std::string& section_name) {
  // The daemon starts the host with its own environment: a camera memory of another name than the
  // user's own goes along as an argument.
  const std::string name_arg = section_name == VcamSectionName(::geteuid()) ? "" : " --name " + section_name;
  return std::string("# Starts the Brenic Live camera host with the PipeWire daemon.\n"
                     "context.exec = [\n    { path = \"") +
         host_path + "\" args = \"--clsid " + kClsidCameraText + name_arg + "\" }\n]\n";
}

int32_t CameraInstall::Install(const std::string& module_dir) {
  last_error.clear();
  const VcamName::Result name = VcamName::FromEnvironment();
  if (!name.Error.empty()) return Failed(kInvalidArg, name.Error);
  const std::string host = module_dir + "/" + kHostName;
  // The drop-in quotes the path: characters that would end or escape the string are refused.
  for (const char c : host) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return Failed(kInvalidArg, "the camera host's path cannot be written into the PipeWire set-up");
    }
  }
  if (::access(host.c_str(), X_OK) != 0) return Failed(ErrnoResult(errno), host + ": " + std::strerror(errno));
  const std::string path = DropInPath();
  const std::string folder = path.substr(0, path.rfind('/'));
  if (const int32_t made = Registration::MakeFolders(folder, 0700); made < 0) {
    return Failed(made, folder + ": " + CodeText(made));
  }
  if (const int32_t written = Registration::WriteFileAtomically(path, DropInText(host, name.Name)); written < 0) {
    return Failed(written, path + ": " + CodeText(written));
  }
  if (HostLock::Holder() != 0) return kOk;
  return SpawnDetached(host);
}

int32_t CameraInstall::Remove() {
  last_error.clear();
  // Nothing is touched for a bad name: removing half of a camera helps nobody.
  const VcamName::Result name = VcamName::FromEnvironment();
  if (!name.Error.empty()) return Failed(kInvalidArg, name.Error);
  if (::unlink(DropInPath().c_str()) != 0 && errno != ENOENT) {
    return Failed(ErrnoResult(errno), DropInPath() + ": " + std::strerror(errno));
  }
  if (const pid_t holder = HostLock::Holder(); holder > 0) {
    ::kill(holder, SIGTERM);
    for (const int64_t deadline = NowMs() + kStopMs; HostLock::Holder() != 0;) {
      if (NowMs() >= deadline) {
        return Failed(ErrnoResult(ETIMEDOUT), "the camera host (pid " + std::to_string(holder) + ") did not end within " +
                                                  std::to_string(kStopMs / 1000) + " s");
      }
      SleepMs(20);
    }
  }
  ::shm_unlink(name.Name.c_str());
  return kOk;
}

const std::string& CameraInstall::LastError() { return last_error; }

std::string CameraInstall::PipeWireSocket() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  if (remote && remote[0] == '/') return remote;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime && runtime[0] == '/' ? runtime : "/run/user/" + std::to_string(::geteuid());
  return dir + "/" + (remote && remote[0] ? remote : "pipewire-0");
}

bool CameraInstall::Supported(const std::string& module_dir) {
  if (::access((module_dir + "/" + kHostName).c_str(), X_OK) != 0) return false;
  const std::string socket_path = PipeWireSocket();
  sockaddr_un address{};
  if (socket_path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

}  // namespace brenic::vcam::module
