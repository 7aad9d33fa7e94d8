// RepeatingTask: a body run every period on the engine executor (off the render and mixer
// threads) until Cancel. Each run schedules the next after it ends, so runs never overlap.
// Cancel: no run starts after it returns; it waits for a run in progress unless called from
// that run. The executor's Stop drops the pending run as well.
// Ownership: made by Start as a shared object; each scheduled run co-owns it. Threads: Cancel from
// any thread; the body on "engine-exec".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace brenic::engine::host {

class EngineExecutor;

class RepeatingTask : public std::enable_shared_from_this<RepeatingTask> {
 public:
  // First run after one period.
  static std::shared_ptr<RepeatingTask> Start(EngineExecutor& executor, std::chrono::milliseconds period,
                                              std::function<void()> body);
  RepeatingTask(EngineExecutor& executor, std::chrono::milliseconds period, std::function<void()> body);

  void Cancel();

 private:
  void Schedule();
  void Run();

  EngineExecutor& executor_;
  const std::chrono::milliseconds period_;
  const std::function<void()> body_;
  std::mutex run_mu_;  // held for a whole run
  std::atomic<bool> cancelled_{false};
  std::atomic<std::thread::id> runner_{};
};

}  // namespace brenic::engine::host
