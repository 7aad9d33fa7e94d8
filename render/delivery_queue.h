// DeliveryQueue: one worker thread that runs small jobs posted from the render thread (snapshot
// callbacks), so no client callback ever runs on "render-clock". Jobs run in posting order; a job
// that throws is dropped with one stderr line and the worker carries on.
// Stop runs what is queued, then ends the thread (bounded join); jobs posted after Stop run at
// once on the posting thread, so nothing posted is ever lost.
// Ownership: the thread co-owns the queue. Any thread may Post; Stop from the owner.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/thread.h"

namespace brenic::engine::render {

class DeliveryQueue {
 public:
  explicit DeliveryQueue(std::string thread_name);
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  void Post(std::function<void()> job);
  void Stop();
  bool IsWorkerThread() const { return thread_.IsCurrent(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool stop = false;                       // guarded by mu
  };
  static void Run(const std::shared_ptr<State>& state);
  static void RunOne(std::function<void()>& job);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::Thread thread_;
};

}  // namespace brenic::engine::render
