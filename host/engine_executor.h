// EngineExecutor: the live engine's one thread "engine-exec" for work that must not run on the
// render or mixer threads nor keep a command waiting: posted tasks run in posting order, delayed
// tasks once their time has come (earliest first; equal times in posting order). A task that
// throws is reported in one standard-error line and the next one runs.
// Stop (owner's thread, repeatable) refuses new tasks, runs every task that is already due, drops
// the delayed ones that are not, and joins the thread (a task still running after 60 s is left to
// finish on its own; the thread co-owns the queue). Post and PostDelayed: any thread, also from
// a task; they return false once Stop has begun. Stop must not be called from a task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/thread.h"

namespace brenic::engine::host {

class EngineExecutor {
 public:
  using Task = std::function<void()>;

  EngineExecutor();
  ~EngineExecutor();
  EngineExecutor(const EngineExecutor&) = delete;
  EngineExecutor& operator=(const EngineExecutor&) = delete;

  bool Post(Task task);
  bool PostDelayed(std::chrono::milliseconds delay, Task task);
  void Stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  platform::Thread thread_;
};

}  // namespace brenic::engine::host
