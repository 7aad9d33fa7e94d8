// A private camera-memory name per test, removed afterwards with its writer lock, and raw access
// to the object behind it for tests that plant what another process or an older module could
// have left.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer_lock.h"

namespace brenic::vcam::testing {

class ScopedName {
 public:
  ScopedName() {
    static std::atomic<int> next{0};
    name_ = "/BrenicLiveVCam-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  }
  ~ScopedName() {
    VcamSection::Remove(name_);
    ::shm_unlink(VcamWriterLock::NameFor(name_).c_str());
  }
  ScopedName(const ScopedName&) = delete;
  ScopedName& operator=(const ScopedName&) = delete;
  const std::string& Get() const { return name_; }
  operator const std::string&() const { return name_; }

 private:
  std::string name_;
};

// Makes the object as some other program might have: size and mode as given, first bytes as given.
inline bool Plant(const std::string& name, std::size_t size, mode_t mode, const void* head = nullptr,
                  std::size_t head_size = 0) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (ok && head_size > 0) ok = ::pwrite(fd, head, head_size, 0) == static_cast<ssize_t>(head_size);
  ::close(fd);
  return ok;
}

}  // namespace brenic::vcam::testing
