// V4l2Io: the one seam between the camera code and the kernel. Every device call of the camera
// source and the camera list (open, close, ioctl, mmap, munmap) and every sysfs read go through
// it, so a fake device can stand in for a real capture node in tests. RealV4l2Io forwards to the
// system calls; the fake's descriptors are eventfds, so poll() on them stays real.
//
// Calls report failure like the system calls they stand for: -1 (MAP_FAILED for Mmap) with errno
// set. Implementations are shared between threads (held by shared_ptr); every method may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace brenic::engine::capture {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;

  virtual int Open(const std::string& path, int flags) = 0;
  virtual int Close(int fd) = 0;
  // Retried on EINTR by the real implementation.
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int Munmap(void* address, size_t length) = 0;
  // The folder sysfs is mounted on ("/sys" for the real one); device lists read
  // <root>/class/video4linux and the device folders it links to.
  virtual std::string SysfsRoot() const = 0;
};

}  // namespace brenic::engine::capture
