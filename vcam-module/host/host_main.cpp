// brenic-vcam-host: the per-user camera service. It loads the registered camera module, activates
// its media source and publishes it through PipeWire as "Brenic Live Camera".
//   brenic-vcam-host [--clsid {CLSID}] [--name /NAME] [--detach]
//                                                   serve (a second host leaves with 0)
//   brenic-vcam-host --register <module>           write the registration (once, at set-up)
//   brenic-vcam-host --unregister [<module>]       remove it (also when the module file is gone)
// The camera memory is the one BRENIC_VCAM_NAME names (--name sets it, for a host that PipeWire
// starts with its own environment), else the user's own; a bad name ends the host with 1 before
// it takes its lock.
// With --detach the serving half runs in a new session and the started process ends only once it
// serves (0: it holds the host's lock, has loaded the module and published the camera, or another
// host serves) or has died (1, its reason on standard error); then the serving half lets go of
// standard error, so whoever started it sees its end.
// Ends on SIGTERM or SIGINT and when the PipeWire daemon goes. Never unloads the module.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "output/vcam/vcam_host_lock.h"
#include "output/vcam/vcam_name.h"
#include "platform/base/trusted_path.h"
#include "vcam-module/host/camera_node.h"
#include "vcam-module/registration.h"
#include "vcam-module/vcam_abi.h"

using namespace brenic::vcam;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: brenic-vcam-host [--clsid %s] [--name /NAME] [--detach]\n"
               "       brenic-vcam-host --register <module> | --unregister [<module>]\n",
               kClsidCameraText);
  return 2;
}

// The module, if the file and its folder could not have been planted by another user.
void* LoadTrusted(const std::string& path, std::string& why) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    why = path + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::string file = resolved;
  const std::string folder = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
  if (!brenic::platform::TrustedPath(folder, ::geteuid()) || !brenic::platform::TrustedPath(file, ::geteuid())) {
    why = file + ": writable by or belonging to another user";
    return nullptr;
  }
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) why = ::dlerror();
  return handle;
}

int CallExport(const std::string& module, const char* name) {
  std::string why;
  void* handle = LoadTrusted(module, why);
  auto fn = handle ? reinterpret_cast<int32_t (*)()>(::dlsym(handle, name)) : nullptr;
  if (!fn) {
    std::fprintf(stderr, "brenic-vcam-host: %s\n", handle ? "not a camera module" : why.c_str());
    return 1;
  }
  const int32_t result = fn();
  if (result < 0) std::fprintf(stderr, "brenic-vcam-host: %s failed: 0x%08X\n", name, static_cast<uint32_t>(result));
  return result < 0 ? 1 : 0;
}

// The detached host's end of the pipe its starting half waits on; -1 when not detached.
int ready_fd = -1;

// Forks; the child leads a new session and serves. The parent (reaped by its caller) waits until
// the child serves (0) or has ended (its own status, 0 when another host serves).
bool Detach() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid > 0) {
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) ::_exit(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    std::fprintf(stderr, "brenic-vcam-host: ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ::_exit(1);
  }
  ::close(ready[0]);
  ready_fd = ready[1];
  ::setsid();
  return true;
}

// Serving: tells the starting half, and no longer writes into the stream its starter reads.
void Ready() {
  if (ready_fd < 0) return;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
  const char byte = 'R';
  (void)!::write(ready_fd, &byte, 1);
  ::close(ready_fd);
  ready_fd = -1;
}

int Serve() {
  // Blocked before the module or PipeWire start a thread: every thread inherits the mask, and the
  // signals arrive only through signal_fd.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  // The module reads the name itself; a host that would serve no memory does not start.
  if (const VcamName::Result name = VcamName::FromEnvironment(); !name.Error.empty()) {
    std::fprintf(stderr, "brenic-vcam-host: %s\n", name.Error.c_str());
    return 1;
  }
  const int lock = HostLock::Take();
  if (lock < 0) return 0;  // another host serves this user
  std::string module;
  if (!module::Registration::Read(module)) {
    std::fprintf(stderr, "brenic-vcam-host: the camera module is not registered (run brenic-vcam-host --register "
                         "<folder>/BrenicVCam.so)\n");
    return 1;
  }
  std::string why;
  void* handle = LoadTrusted(module, why);
  auto get = handle ? reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject")) : nullptr;
  if (!get) {
    std::fprintf(stderr, "brenic-vcam-host: %s\n", handle ? "not a camera module" : why.c_str());
    return 1;
  }
  void* out = nullptr;
  if (get(&kClsidCamera, &kIidClassFactory, &out) != kOk) {
    std::fprintf(stderr, "brenic-vcam-host: %s: the camera class is not there\n", module.c_str());
    return 1;
  }
  auto* factory = static_cast<IClassFactory*>(out);
  if (factory->CreateInstance(nullptr, kIidActivate, &out) != kOk) {
    std::fprintf(stderr, "brenic-vcam-host: the camera cannot be made\n");
    return 1;
  }
  auto* activate = static_cast<IActivate*>(out);
  if (int32_t r = activate->ActivateObject(kIidMediaSource, &out); r != kOk) {
    std::fprintf(stderr, "brenic-vcam-host: activation failed: 0x%08X\n", static_cast<uint32_t>(r));
    return 1;
  }

  const int gone_fd = ::eventfd(0, EFD_CLOEXEC);
  int status = 0;
  {
    host::CameraNode node(static_cast<IMediaSource*>(out), [gone_fd] {
      const uint64_t one = 1;
      (void)!::write(gone_fd, &one, sizeof one);
    });
    if (!node.Start(why)) {
      std::fprintf(stderr, "brenic-vcam-host: %s\n", why.c_str());
      status = 1;
    } else {
      Ready();
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {gone_fd, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents & POLLIN) std::fprintf(stderr, "brenic-vcam-host: PipeWire went away\n");
    }
    node.Stop();
  }
  activate->ShutdownObject();
  activate->Release();
  ::close(lock);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool detach = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--register") {
      return i + 1 < argc ? CallExport(argv[i + 1], "DllRegisterServer") : Usage();
    } else if (arg == "--unregister") {
      // The record alone, as the module's own export removes it: the module file may be gone.
      if (i + 2 < argc) return Usage();
      if (const int32_t result = module::Registration::Delete(); result < 0) {
        std::fprintf(stderr, "brenic-vcam-host: cannot remove %s: 0x%08X\n", module::Registration::FilePath().c_str(),
                     static_cast<uint32_t>(result));
        return 1;
      }
      return 0;
    } else if (arg == "--clsid" && i + 1 < argc) {
      if (std::string(argv[++i]) != kClsidCameraText) {
        std::fprintf(stderr, "brenic-vcam-host: unknown class %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--name" && i + 1 < argc && argv[i + 1][0] != '\0') {
      ::setenv(VcamName::kVariable, argv[++i], 1);
    } else if (arg == "--detach") {
      detach = true;
    } else {
      return Usage();
    }
  }
  if (detach && !Detach()) return 1;
  return Serve();
}
