// VcamWriterLock: one writing engine per camera memory. Engines of one user share the memory
// whatever their HOME or XDG_RUNTIME_DIR, so the lock lives beside it: the shared-memory object
// "<memory name>.writer" (this user's own, mode 0600), locked whole with an open-file-description
// lock. The kernel drops the lock when the holder's descriptor closes, however the process ends;
// two holders in one process exclude each other too. The holder writes its pid into the object
// for the others to report; the pid is informational, the lock decides.
// The object is never removed: a name removed while locked would let a second writer lock a new
// object under it.
// Take, Release and the destructor on the owning thread; Holder on any thread.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace brenic::vcam {

class VcamWriterLock {
 public:
  struct Attempt {
    bool Held = false;   // this object holds the camera
    pid_t Holder = 0;    // otherwise: the holder's pid (0 while the holder has not written it yet)
    std::string Error;   // not empty: the lock object cannot be used (nothing is held)
  };

  static std::string NameFor(const std::string& section_name) { return section_name + ".writer"; }

  explicit VcamWriterLock(const std::string& section_name) : name_(NameFor(section_name)) {}
  ~VcamWriterLock() { Release(); }
  VcamWriterLock(const VcamWriterLock&) = delete;
  VcamWriterLock& operator=(const VcamWriterLock&) = delete;

  bool Held() const { return fd_ >= 0; }

  // Takes the camera when nobody holds it; once held it stays held until Release.
  Attempt Take() {
    Attempt attempt;
    if (fd_ >= 0) {
      attempt.Held = true;
      return attempt;
    }
    const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
      attempt.Error = name_ + ": " + std::strerror(errno);
      return attempt;
    }
    if (!Private(fd, attempt.Error)) {
      attempt.Error = name_ + ": " + attempt.Error;
      ::close(fd);
      return attempt;
    }
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int error = errno;
      if (error == EAGAIN || error == EACCES) {
        attempt.Holder = ReadPid(fd);
      } else {
        attempt.Error = name_ + ": " + std::strerror(error);
      }
      ::close(fd);
      return attempt;
    }
    // Fixed width, so a shorter pid leaves nothing of a longer one behind.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    (void)!::pwrite(fd, text, static_cast<size_t>(n), 0);
    fd_ = fd;
    attempt.Held = true;
    return attempt;
  }

  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The pid of whoever holds the camera of this memory (also this process's own pid when it holds
  // it through another object), 0 when nobody does or the lock object is not this user's own.
  // Never takes the lock.
  static pid_t Holder(const std::string& section_name) {
    const std::string name = NameFor(section_name);
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    std::string why;
    pid_t holder = 0;
    struct flock probe = WholeFile(F_WRLCK);
    if (Private(fd, why) && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
      holder = ReadPid(fd);
      if (holder <= 0) holder = 0;
    }
    ::close(fd);
    return holder;
  }

 private:
  static struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;  // must be 0 for open-file-description locks
    return lock;
  }

  // Another user could have made the object first: then its lock is not ours to trust.
  static bool Private(int fd, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a plain shared-memory object";
    } else if (st.st_uid != ::geteuid()) {
      why = "owned by another user";
    } else if ((st.st_mode & 077) != 0) {
      why = "open to other users";
    } else {
      return true;
    }
    return false;
  }

  static pid_t ReadPid(int fd) {
    char text[16] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
  }

  std::string name_;
  int fd_ = -1;
};

}  // namespace brenic::vcam
