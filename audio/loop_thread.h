// LoopThread: the start/stop discipline of the audio loops ("audio-mixer" and the synthetic
// sources). Every run owns its stop flag, so a later Start can never revive a thread that an
// earlier Stop asked to end; Start never starts a second thread while one is alive; Stop is
// repeatable and bounded. The loops themselves wait at most 100 ms between looks at the flag, so
// the bounded join normally ends with the thread joined.
// Threads: Start and Stop from owner threads (serialised here); the flag is read by the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/thread.h"

namespace brenic::engine::audio {

class LoopThread {
 public:
  // The loop body; it runs until stop reads true.
  using Body = std::function<void(const std::atomic<bool>& stop)>;
  static constexpr std::chrono::milliseconds kJoinTimeout{2000};

  LoopThread() = default;
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Starts a thread named name running body. Returns false (and does nothing) while a run is
  // active. Throws std::logic_error when a stopped run's thread is still alive after another
  // bounded join: two loops must never share one state.
  bool Start(std::string name, Body body);
  // Sets the current run's stop flag and joins for up to kJoinTimeout. Never throws.
  void Stop() noexcept;
  bool Running() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> stop_;  // guarded by mu_; the current run's flag
  platform::Thread thread_;                  // guarded by mu_
};

}  // namespace brenic::engine::audio
