// HostLock: the per-user lock that marks a running camera host: an fcntl write lock on
// $XDG_RUNTIME_DIR/brenic-live-camera.lock. The host takes it for its lifetime (a second host
// finds it held and leaves); the module asks who holds it. fcntl locks belong to a process, so a
// process never sees its own lock as held. Header-only, libc only; any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brenic::vcam {

class HostLock {
 public:
  static std::string Path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime && runtime[0] == '/' ? runtime : "/run/user/" + std::to_string(::geteuid());
    return dir + "/brenic-live-camera.lock";
  }

  // The pid holding the lock, or 0 when nobody does.
  static pid_t Holder() {
    const int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_GETLK, &probe) == 0;
    ::close(fd);
    return asked && probe.l_type != F_UNLCK ? probe.l_pid : 0;
  }

  // Takes the lock for the life of the returned descriptor; -1 when it is held elsewhere or the
  // file cannot be made.
  static int Take() {
    const int fd = ::open(Path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

}  // namespace brenic::vcam
