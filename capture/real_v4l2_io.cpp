/*
 * Forwards each V4l2Io call to the matching system call, retrying open and ioctl while they fail
 * with EINTR so that a signal never shows up as a device error; Instance gives every caller the
 * same shared object.
 */
#include "capture/real_v4l2_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace brenic::engine::capture {

std::shared_ptr<V4l2Io> RealV4l2Io::Instance() {
  // A function-local static is built once, on the first call, and the language makes that first
  // initialisation thread-safe.
  static const std::shared_ptr<V4l2Io> instance = std::make_shared<RealV4l2Io>();
  return instance;
}

int RealV4l2Io::Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Not retried: on Linux the descriptor is gone even when close reports EINTR.
int RealV4l2Io::Close(int fd) { return ::close(fd); }

int RealV4l2Io::Ioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void* RealV4l2Io::Mmap(size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int RealV4l2Io::Munmap(void* address, size_t length) { return ::munmap(address, length); }

}  // namespace brenic::engine::capture
