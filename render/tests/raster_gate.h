// RasterGate: holds a TextWorker's raster thread before each raster of one target until the test
// lets it go, so a test decides which of that target's pictures are finished when the render
// side looks; other targets pass freely. Install it before the worker's first request; its state
// lives as long as the worker's hooks, and it opens for good when the gate object goes (a worker
// stopping later never waits on it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "render/text_worker.h"

namespace brenic::engine::render::testing {

class RasterGate {
 public:
  RasterGate(TextWorker& worker, TextTarget held) : state_(std::make_shared<State>()) {
    TextWorker::Hooks hooks;
    hooks.BeforeRaster = [state = state_, held](TextTarget target) {
      if (target != held) return;
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->open || state->allowed > 0; });
      if (!state->open) --state->allowed;
    };
    hooks.AfterRaster = [state = state_, held](TextTarget target) {
      if (target != held) return;
      std::lock_guard lock(state->mu);
      ++state->rastered;
      state->cv.notify_all();
    };
    worker.SetHooks(std::move(hooks));
  }
  ~RasterGate() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }
  RasterGate(const RasterGate&) = delete;
  RasterGate& operator=(const RasterGate&) = delete;

  // Lets one more raster of the target through and waits (generously: shared machines) until it
  // is finished.
  bool Pass() {
    std::unique_lock lock(state_->mu);
    const int want = state_->rastered + 1;
    ++state_->allowed;
    state_->cv.notify_all();
    return state_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state_->rastered >= want; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int allowed = 0;
    int rastered = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brenic::engine::render::testing
