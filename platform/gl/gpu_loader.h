// GpuLoader: the "gpu-loader" thread with its own context of the share group. It runs GL jobs
// posted from threads without a context (textures built on a command's thread, scalers and
// converters built off the render thread, staging buffers) and the deletes of shared objects
// whose wrappers died on such threads. Every job ends with glFinish, so its objects are complete
// for every context; its result or exception comes back through the future. A job posted from
// the loader thread itself runs inline. The render thread never waits on a loader job.
// Ownership: shared_ptr held by the share group; the thread co-owns the queue state.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/base/thread.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

class GpuLoader {
 public:
  // Starts the thread; it binds context and keeps it until Stop.
  explicit GpuLoader(std::shared_ptr<GpuContext> context);
  ~GpuLoader();
  GpuLoader(const GpuLoader&) = delete;
  GpuLoader& operator=(const GpuLoader&) = delete;

  template <typename F>
  auto Run(F&& job) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>([f = std::forward<F>(job)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        glFinish();
      } else {
        R result = f();
        glFinish();
        return result;
      }
    });
    auto future = task->get_future();
    if (IsLoaderThread()) {
      (*task)();
    } else if (!Post([task] { (*task)(); })) {
      std::promise<R> refused;
      refused.set_exception(std::make_exception_ptr(GpuError("gpu loader stopped")));
      return refused.get_future();
    }
    return future;
  }

  // Any thread; ignored after Stop (the display's terminate frees the object).
  void DeleteLater(GlKind kind, GLuint name);
  void DeleteSyncLater(GLsync sync);
  bool IsLoaderThread() const { return thread_.IsCurrent(); }
  // Runs what is queued, then ends the thread (bounded join). Repeatable.
  void Stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool stop = false;                       // guarded by mu
  };
  bool Post(std::function<void()> job);

  std::shared_ptr<State> state_;
  Thread thread_;
};

}  // namespace brenic::platform::gl
