/*
 * Runs posted jobs on one worker thread, in posting order. The worker's lambda holds its own copy
 * of the shared State pointer, so the queue and flag it reads stay alive however long it runs.
 * Post appends under the mutex and wakes the worker, or runs the job on the caller once stop is
 * set. Run holds the lock only while waiting and popping, never while a job runs.
 */
#include "render/delivery_queue.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace brenic::engine::render {

DeliveryQueue::DeliveryQueue(std::string thread_name) {
  // Copied first so that the thread co-owns State instead of reaching it through this.
  auto state = state_;
  thread_ = platform::Thread(std::move(thread_name), [state] { Run(state); });
}

DeliveryQueue::~DeliveryQueue() { Stop(); }

void DeliveryQueue::RunOne(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delivery job failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "delivery job failed\n");
  }
}

void DeliveryQueue::Post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stop) {
      state_->jobs.push_back(std::move(job));
      state_->cv.notify_one();
      return;
    }
  }
  // Runs after the lock is released, so a job that posts again cannot deadlock on mu.
  RunOne(job);
}

void DeliveryQueue::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
    // The wait only ends with an empty queue when stop is set, so queued jobs are drained before
    // the thread ends.
    if (state->jobs.empty()) return;  // stopping and drained
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    RunOne(job);
    lock.lock();
  }
}

void DeliveryQueue::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // Stop called from a job on the worker itself skips the join, since a thread cannot join itself.
  if (!thread_.IsCurrent()) thread_.Join(std::chrono::seconds(5));
}

}  // namespace brenic::engine::render
