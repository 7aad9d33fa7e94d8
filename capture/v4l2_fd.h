// V4l2Fd: sole owner of one descriptor opened through a V4l2Io; closes it through the same seam
// once. The V4l2Io must outlive it (its owner holds the io's shared_ptr). Move-only; used by one
// thread at a time (the thread that opened it closes it).
#pragma once

#include <utility>

#include "capture/v4l2_io.h"

namespace brenic::engine::capture {

class V4l2Fd {
 public:
  V4l2Fd() = default;
  V4l2Fd(V4l2Io& io, int fd) : io_(&io), fd_(fd) {}
  V4l2Fd(V4l2Fd&& other) noexcept : io_(other.io_), fd_(std::exchange(other.fd_, -1)) {}
  V4l2Fd& operator=(V4l2Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      io_ = other.io_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  V4l2Fd(const V4l2Fd&) = delete;
  V4l2Fd& operator=(const V4l2Fd&) = delete;
  ~V4l2Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) io_->Close(fd_);
    fd_ = -1;
  }

 private:
  V4l2Io* io_ = nullptr;
  int fd_ = -1;
};

}  // namespace brenic::engine::capture
