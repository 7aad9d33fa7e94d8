#include "vcam-module/camera_install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output/vcam/vcam_host_lock.h"
#include "vcam-module/registration.h"
#include "vcam-module/vcam_abi.h"

extern char** environ;

namespace brenic::vcam::module {

namespace {

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Spawns the host with --detach and reaps it; the host's daemon half lives on without a parent.
int32_t SpawnDetached(const std::string& host) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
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
  if (error != 0) return ErrnoResult(error);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kOk : kFail;
}

}  // namespace

std::string CameraInstall::DropInPath() {
  return Registration::ConfigHome() + "/pipewire/pipewire.conf.d/50-brenic-live-camera.conf";
}

std::string CameraInstall::DropInText(const std::string& host_path) {
  return std::string("# Starts the Brenic Live camera host with the PipeWire daemon.\n"
                     "context.exec = [\n    { path = \"") +
         host_path + "\" args = \"--clsid " + kClsidCameraText + "\" }\n]\n";
}

int32_t CameraInstall::Install(const std::string& module_dir) {
  const std::string host = module_dir + "/" + kHostName;
  // The drop-in quotes the path: characters that would end or escape the string are refused.
  for (const char c : host) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return kInvalidArg;
  }
  if (::access(host.c_str(), X_OK) != 0) return ErrnoResult(errno);
  const std::string path = DropInPath();
  if (const int32_t made = Registration::MakeFolders(path.substr(0, path.rfind('/')), 0700); made < 0) return made;
  if (const int32_t written = Registration::WriteFileAtomically(path, DropInText(host)); written < 0) return written;
  if (HostLock::Holder() != 0) return kOk;
  return SpawnDetached(host);
}

int32_t CameraInstall::Remove(const std::string& section_name) {
  if (::unlink(DropInPath().c_str()) != 0 && errno != ENOENT) return ErrnoResult(errno);
  if (const pid_t holder = HostLock::Holder(); holder > 0) {
    ::kill(holder, SIGTERM);
    int waited = 0;
    while (HostLock::Holder() != 0) {
      if (waited >= 2000) return ErrnoResult(ETIMEDOUT);
      SleepMs(20);
      waited += 20;
    }
  }
  ::shm_unlink(section_name.c_str());
  return kOk;
}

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
