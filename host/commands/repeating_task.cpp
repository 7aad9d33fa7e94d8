/*
 * Repeats a body on the engine executor by posting one delayed run at a time; each run posts the
 * next after its body returns. run_mu_ holds Cancel off while a run is in progress, and runner_
 * lets Cancel tell that it is inside the run.
 */
#include "host/commands/repeating_task.h"

#include "host/engine_executor.h"

namespace brenic::engine::host {

std::shared_ptr<RepeatingTask> RepeatingTask::Start(EngineExecutor& executor, std::chrono::milliseconds period,
                                                    std::function<void()> body) {
  auto task = std::make_shared<RepeatingTask>(executor, period, std::move(body));
  task->Schedule();
  return task;
}

RepeatingTask::RepeatingTask(EngineExecutor& executor, std::chrono::milliseconds period, std::function<void()> body)
    : executor_(executor), period_(period), body_(std::move(body)) {}

void RepeatingTask::Schedule() {
  if (cancelled_.load()) return;
  // The lambda co-owns the task, so the task lives until its posted run has executed.
  executor_.PostDelayed(period_, [self = shared_from_this()] { self->Run(); });
}

void RepeatingTask::Run() {
  {
    std::lock_guard lock(run_mu_);
    if (cancelled_.load()) return;
    runner_.store(std::this_thread::get_id());
    try {
      body_();
    } catch (...) {
      runner_.store({});
      // A body that throws still schedules its next run before the exception goes on to the
      // executor.
      Schedule();
      throw;  // the executor reports it
    }
    runner_.store({});
  }
  Schedule();
}

void RepeatingTask::Cancel() {
  cancelled_.store(true);
  // Inside the body run_mu_ is already held by this thread, so locking it again would deadlock.
  if (runner_.load() == std::this_thread::get_id()) return;
  std::lock_guard wait(run_mu_);
}

}  // namespace brenic::engine::host
