// ProgramEvents: moves the switcher's program changes off the render thread. Post (render thread,
// after the switcher released its lock) writes (program, preview) into a 64-entry ring, dropping
// the oldest entry when full, and never waits for the handler. The thread "program-events" hands
// the entries to the handler one at a time, oldest first, outside the ring's lock; an exception
// from the handler is swallowed and the next entry is handled.
// Dispose (owner's thread, repeatable) stops the thread and waits for it at most 2 s; a handler
// still running then finishes on its own: the thread co-owns the ring and the handler, so nothing
// it uses is freed under it. Whatever the handler itself captures must be co-owned likewise, or
// its owner must Join until the thread has ended before freeing it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/thread.h"

namespace brenic::engine::host {

class ProgramEvents {
 public:
  static constexpr int kCapacity = 64;
  using Handler = std::function<void(const std::string& program, const std::string& preview)>;

  explicit ProgramEvents(Handler handler);
  ~ProgramEvents();
  ProgramEvents(const ProgramEvents&) = delete;
  ProgramEvents& operator=(const ProgramEvents&) = delete;

  void Post(const std::string& program, const std::string& preview);
  // True when the thread has ended (a repeated call only tells whether it has).
  bool Dispose(std::chrono::milliseconds join = std::chrono::milliseconds(2000));
  // After Dispose: waits up to timeout more for the thread; true when it has ended.
  bool Join(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  platform::Thread thread_;
  bool disposed_ = false;  // owner's thread
};

}  // namespace brenic::engine::host
