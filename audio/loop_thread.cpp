/*
 * Serialises Start, Stop and Running on one mutex. Each Start gives the new thread its own shared
 * stop flag, so Stop only ever ends the run it can see.
 */
#include "audio/loop_thread.h"

#include <stdexcept>

namespace brenic::engine::audio {

bool LoopThread::Start(std::string name, Body body) {
  std::lock_guard lock(mu_);
  if (thread_.Running()) {
    // A live thread with its flag unset is an active run; a live thread with its flag set is
    // joined again before it is replaced.
    if (!stop_->load()) return false;
    if (!thread_.Join(kJoinTimeout)) throw std::logic_error("thread " + name + " of the previous run still running");
  }
  stop_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = platform::Thread(std::move(name), [stop = stop_, body = std::move(body)] { body(*stop); });
  return true;
}

void LoopThread::Stop() noexcept {
  std::lock_guard lock(mu_);
  if (stop_) stop_->store(true);
  thread_.Join(kJoinTimeout);
}

bool LoopThread::Running() const {
  std::lock_guard lock(mu_);
  return thread_.Running();
}

}  // namespace brenic::engine::audio
