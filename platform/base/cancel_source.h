// CancelSource: a one-way cancellation flag that poll() can wait on (an eventfd that stays
// readable once cancelled). Any thread may Cancel (repeatable) or test it; waits in fd_wait.h
// include its descriptor so a cancel wakes them at once.
#pragma once

#include <atomic>

#include "platform/base/unique_fd.h"

namespace brenic::platform {

class CancelSource {
 public:
  CancelSource();  // throws std::system_error when no eventfd can be made
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  void Cancel() noexcept;
  bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  int Fd() const noexcept { return fd_.Get(); }

 private:
  std::atomic<bool> cancelled_{false};
  UniqueFd fd_;
};

}  // namespace brenic::platform
