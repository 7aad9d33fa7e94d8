// Thread: the one thread wrapper of the engine.
// - The new thread names itself first (OS name cut to 15 bytes, full name registered), then
//   applies its priority (best effort).
// - A catch-all at the top keeps any escaping exception in Failure() and prints one line on
//   standard error; bodies are expected to catch their own errors and set their designed state.
// - Join(timeout) waits on the thread's own "stopped" event: joined when it came, else detached.
//   The body must co-own everything it touches (capture shared_ptrs), so a detached thread never
//   uses freed memory. Join may be called any number of times, and from the thread itself; a
//   join after a detaching one waits again (up to its bound) for the body to end.
// Stopping is the owner's business: set its stop flag and wake its waits, then Join.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/thread_priority.h"

namespace brenic::platform {

class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> body, ThreadPriority priority = ThreadPriority::Normal);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins with the default bound (5 s), detaching when the body does not finish; a thread an
  // earlier join already detached is not waited for again.
  ~Thread();

  bool Started() const { return state_ != nullptr; }
  // Started and the body has not finished yet (also true for a detached thread still running).
  bool Running() const;
  bool IsCurrent() const;
  // Returns true when the thread finished and was joined (or never started).
  bool Join(std::chrono::milliseconds timeout = std::chrono::seconds(5)) noexcept;
  // The exception that escaped the body, or null.
  std::exception_ptr Failure() const;
  // gettid of the thread, 0 until it has started running.
  int OsThreadId() const;
  const std::string& Name() const;

 private:
  struct State;
  void JoinIfJoinable() noexcept;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brenic::platform
