// CommandQueue: the messages of one authenticated connection waiting for its command thread, in
// the order they arrived. Bounded: when kCapacity wait, Push (the receive thread) waits for room,
// so the connection stops being read and TCP pushes back on the client until a command ends; a
// client that pipelines that far behind a long command waits for its pings' pongs meanwhile.
// Threads: one pushing thread, one popping thread; Close and Cancel from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace brenic::engine::control {

class CommandQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  CommandQueue() = default;
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues a message, waiting while the queue is full. False (nothing queued) once closed or
  // cancelled.
  bool Push(std::string text);
  // The oldest message, waiting for one; none once closed and drained, or cancelled.
  std::optional<std::string> Pop();
  // No more messages; those already queued are still taken.
  void Close();
  // No more messages and none taken any more; wakes both sides.
  void Cancel();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> texts_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool cancelled_ = false;         // guarded by mu_
};

}  // namespace brenic::engine::control
