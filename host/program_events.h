// ProgramEvents: moves the switcher's program changes off the render thread. Post (render thread,
// after the switcher released its lock) writes (program, preview) into a 64-entry ring, dropping
// the oldest entry when full, and never waits for the handler. The thread "program-events" hands
// the entries to the handler one at a time, oldest first, outside the ring's lock; an exception
// from the handler is swallowed and the next entry is handled.
// Dispose (owner's thread, repeatable) stops the thread and waits for it at most 2 s; a handler
// still running then finishes on its own: the thread co-owns the ring and the handler, so nothing
// it uses is freed under it (whatever the handler itself captures must be co-owned likewise).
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
  void Dispose(std::chrono::milliseconds join = std::chrono::milliseconds(2000));

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  platform::Thread thread_;
  bool disposed_ = false;  // owner's thread
};

}  // namespace brenic::engine::host
