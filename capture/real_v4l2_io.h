// RealV4l2Io: V4l2Io over the system calls and /sys. Stateless; any thread.
#pragma once

#include <memory>

#include "capture/v4l2_io.h"

namespace brenic::engine::capture {

class RealV4l2Io final : public V4l2Io {
 public:
  // One shared instance for the engine.
  static std::shared_ptr<V4l2Io> Instance();

  int Open(const std::string& path, int flags) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
  int Munmap(void* address, size_t length) override;
  std::string SysfsRoot() const override { return "/sys"; }
};

}  // namespace brenic::engine::capture
