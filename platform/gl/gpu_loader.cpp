/*
 * Runs one worker thread that binds the loader context, then executes posted jobs in order from a
 * shared queue until stopped. The constructor blocks until the bind succeeds or rethrows its
 * failure. Post refuses work after Stop; the delete helpers run inline on the worker.
 */
#include "platform/gl/gpu_loader.h"

#include <cstdio>

namespace brenic::platform::gl {

GpuLoader::GpuLoader(std::shared_ptr<GpuContext> context) : state_(std::make_shared<State>()) {
  auto ready = std::make_shared<std::promise<void>>();
  auto started = ready->get_future();
  // The lambda co-owns the queue state and the context, so both outlive the GpuLoader if the
  // thread is still running.
  thread_ = Thread("gpu-loader", [state = state_, context, ready] {
    try {
      context->MakeCurrent();
      ready->set_value();
    } catch (...) {
      ready->set_exception(std::current_exception());
      return;
    }
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
        // The queue is empty here only when stop is set, so every queued job runs before the
        // thread exits.
        if (state->jobs.empty()) break;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      job();  // packaged tasks keep their own exceptions
    }
    // Makes the last jobs' work complete before the thread unbinds.
    glFinish();
    // The thread's guard unbinds the context at thread end.
  });
  started.get();  // rethrows a failed bind on the caller
}

GpuLoader::~GpuLoader() { Stop(); }

bool GpuLoader::Post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

void GpuLoader::DeleteLater(GlKind kind, GLuint name) {
  if (IsLoaderThread()) {
    DeleteNow(kind, name);
    return;
  }
  Post([kind, name] { DeleteNow(kind, name); });
}

void GpuLoader::DeleteSyncLater(GLsync sync) {
  if (IsLoaderThread()) {
    glDeleteSync(sync);
    return;
  }
  Post([sync] { glDeleteSync(sync); });
}

void GpuLoader::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // Skips the join when called from the worker itself, where it could never finish.
  if (!thread_.IsCurrent() && !thread_.Join()) {
    std::fprintf(stderr, "gpu: gpu-loader did not end in time\n");
  }
}

}  // namespace brenic::platform::gl
