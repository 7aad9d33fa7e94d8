/*
 * Serves snapshot requests through one pending slot and one in-flight slot under mu_. Request
 * fills the pending slot and fails any request it displaces. Once per frame, Step reads back the
 * in-flight copy if it has finished, then starts the pending request's copy into the staging
 * buffer. Every answer goes through Answer, which counts it and posts the callback to the pool
 * thread.
 */
#include "render/snapshot_queue.h"

#include <epoxy/gl.h>

#include <exception>
#include <utility>

namespace brenic::engine::render {

using platform::gl::StagingBuffer;

SnapshotQueue::SnapshotQueue() = default;

SnapshotQueue::~SnapshotQueue() {
  // Failures are posted before the pool stops, so the pool still runs their callbacks.
  FailAll(kStopped);
  pool_.Stop();
}

void SnapshotQueue::Answer(SnapshotCallback callback, SnapshotResult result) {
  (result.Ok() ? delivered_ : failed_).fetch_add(1, std::memory_order_relaxed);
  pool_.Post([callback = std::move(callback), result = std::move(result)]() mutable { callback(std::move(result)); });
}

void SnapshotQueue::Fail(SnapshotCallback callback, const std::string& error) {
  SnapshotResult result;
  result.Error = error;
  Answer(std::move(callback), std::move(result));
}

void SnapshotQueue::Request(SnapshotCallback callback) {
  if (!callback) return;
  SnapshotCallback answered;
  const char* reason = kReplaced;
  {
    std::lock_guard lock(mu_);
    if (!accepting_) {
      answered = std::move(callback);
      reason = kStopped;
    } else {
      // The older pending callback comes out here and fails with kReplaced after the lock is
      // released.
      answered = std::exchange(pending_, std::move(callback));
    }
  }
  if (answered) Fail(std::move(answered), reason);
}

void SnapshotQueue::SetAccepting(bool accepting) {
  std::lock_guard lock(mu_);
  accepting_ = accepting;
}

void SnapshotQueue::SetReadHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  read_hook_ = std::move(hook);
}

void SnapshotQueue::Step(const platform::gl::GlTexture& program, int32_t width, int32_t height) {
  std::unique_lock lock(mu_);
  if (in_flight_.callback) {
    SnapshotResult result;
    result.Width = in_flight_.width;
    result.Height = in_flight_.height;
    const size_t row = static_cast<size_t>(result.Width) * 4;
    StagingBuffer::ReadResult read = StagingBuffer::ReadResult::Empty;
    try {
      if (read_hook_) read_hook_();
      result.Bgra.resize(row * static_cast<size_t>(result.Height));
      read = staging_ ? staging_->TryRead(result.Bgra.data(), row, static_cast<size_t>(result.Height), 0)
                      : StagingBuffer::ReadResult::Empty;
      if (read == StagingBuffer::ReadResult::Empty) result.Error = "snapshot readback failed: nothing copied";
    } catch (const std::exception& e) {
      result.Error = e.what();
    } catch (...) {
      result.Error = "snapshot readback failed";
    }
    // The copy is still busy, so the request stays in flight and the pending one is not started.
    // Both wait for the next frame.
    if (read == StagingBuffer::ReadResult::Busy && result.Error.empty()) return;  // next frame
    // A failed answer carries no bytes but keeps the copy's width and height.
    if (!result.Ok()) result.Bgra.clear();
    Answer(std::move(in_flight_.callback), std::move(result));
    in_flight_ = {};
  }
  if (!pending_) return;
  SnapshotCallback request = std::move(pending_);
  pending_ = nullptr;
  try {
    // For example, 1920 × 1080 × 4 is 8294400 bytes. The staging buffer is rebuilt only when this
    // size changes.
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (!staging_ || staging_->Size() != bytes) {
      staging_.reset();
      staging_ = std::make_unique<StagingBuffer>(bytes);
    }
    staging_->CopyFrom(program, GL_BGRA, width, height);
    // The copy's own size is stored, so its readback on a later frame uses these dimensions even
    // if the frame size changes.
    in_flight_ = {std::move(request), width, height};
  } catch (const std::exception& e) {
    // A failed copy answers the request at once and leaves nothing in flight.
    Fail(std::move(request), e.what());
  }
}

void SnapshotQueue::FailAll(const std::string& reason) {
  SnapshotCallback pending, in_flight;
  {
    std::lock_guard lock(mu_);
    pending = std::move(pending_);
    pending_ = nullptr;
    in_flight = std::move(in_flight_.callback);
    in_flight_ = {};
  }
  // Callbacks are failed outside the lock. The in-flight request is answered before the pending
  // one.
  if (in_flight) Fail(std::move(in_flight), reason);
  if (pending) Fail(std::move(pending), reason);
}

void SnapshotQueue::ReleaseGl() {
  std::lock_guard lock(mu_);
  // Held under mu_ because Step uses staging_ under the same lock.
  staging_.reset();
}

void SnapshotQueue::Stop() {
  FailAll(kStopped);
  pool_.Stop();
}

}  // namespace brenic::engine::render
