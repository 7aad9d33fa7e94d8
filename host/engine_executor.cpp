/*
 * Runs posted tasks on one worker thread in due-time order. Post and PostDelayed stamp each task
 * with a monotonic due time and a sequence number, store it in an ordered map under the mutex, and
 * wake the worker. Run takes the earliest task once it is due and runs it with the lock released;
 * otherwise it sleeps until that due time or a wake. Stop sets the stopping flag: Add then refuses
 * tasks, and Run returns once nothing due is left.
 */
#include "host/engine_executor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "platform/base/mono_time.h"

namespace brenic::engine::host {

struct EngineExecutor::Shared {
  std::mutex mu;
  std::condition_variable wake;
  // (due ns, sequence) -> task: due order, then posting order. Guarded by mu.
  std::map<std::pair<int64_t, uint64_t>, Task> tasks;
  // Breaks ties between equal due times, so two Posts in the same nanosecond keep their posting
  // order.
  uint64_t sequence = 0;  // guarded by mu
  bool stopping = false;  // guarded by mu

  bool Add(int64_t due_ns, Task task) {
    {
      std::lock_guard lock(mu);
      // Checked under the lock, so no task slips in after Run has seen stopping and cleared the
      // queue.
      if (stopping) return false;
      tasks.emplace(std::make_pair(due_ns, sequence++), std::move(task));
    }
    // Notified after the lock is released, so the woken worker does not block straight away on mu.
    wake.notify_all();
    return true;
  }

  static void RunGuarded(Task& task) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "engine-exec: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "engine-exec: unknown error\n");
    }
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      const int64_t now = platform::MonoNowNs();
      // Due tasks run even once stopping is set, which is how Stop still runs every due task
      // before the loop ends.
      if (!tasks.empty() && tasks.begin()->first.first <= now) {
        Task task = std::move(tasks.begin()->second);
        tasks.erase(tasks.begin());
        // Released while the task runs, so a task can itself Post without deadlock and posters on
        // other threads are not held up.
        lock.unlock();
        RunGuarded(task);
        lock.lock();
        continue;
      }
      if (stopping) {
        tasks.clear();  // only tasks not yet due are left
        return;
      }
      if (tasks.empty()) {
        wake.wait(lock);
      } else {
        // A wait that ends early (a new task, a spurious wake) only loops and rechecks the
        // earliest task.
        wake.wait_for(lock, std::chrono::nanoseconds(tasks.begin()->first.first - now));
      }
    }
  }
};

EngineExecutor::EngineExecutor() : shared_(std::make_shared<Shared>()) {
  // The lambda holds its own copy of shared_, so the queue outlives the executor if the join gives
  // up.
  thread_ = platform::Thread("engine-exec", [shared = shared_] { shared->Run(); });
}

EngineExecutor::~EngineExecutor() { Stop(); }

bool EngineExecutor::Post(Task task) { return shared_->Add(platform::MonoNowNs(), std::move(task)); }

bool EngineExecutor::PostDelayed(std::chrono::milliseconds delay, Task task) {
  // Clamped to a year so the due time cannot overflow.
  constexpr int64_t kMaxMs = int64_t{366} * 24 * 3600 * 1000;
  // For example, 1500 ms becomes 1,500,000,000 ns; a negative delay counts as 0 and is due at
  // once.
  const int64_t delay_ns = std::clamp<int64_t>(delay.count(), 0, kMaxMs) * 1'000'000;
  return shared_->Add(platform::MonoNowNs() + delay_ns, std::move(task));
}

void EngineExecutor::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  thread_.Join(std::chrono::seconds(60));
}

}  // namespace brenic::engine::host
