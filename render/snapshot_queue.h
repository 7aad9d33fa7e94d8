// SnapshotQueue: stills of the program picture for snapshot requests. Every request gets exactly
// one answer through its callback: the picture, or a failure text ("replaced by a newer request",
// "engine stopped", or the readback's error).
// - Request (any thread) keeps one pending request; a newer one fails the older at once. While
//   the queue is not accepting (no clock runs) a request fails at once.
// - Step (render thread, once per frame after the program is complete): the request in flight
//   is read back without waiting (a copy that is not done yet stays in flight for the next
//   frame); then a pending request, when nothing is in flight, has the program copied into the
//   staging buffer and becomes the one in flight. So a still copied at frame N is delivered after
//   frame N + 1 at the earliest, and the render thread never stalls on the copy.
// - Callbacks run on the "render-pool" thread with their own bytes (BGRA, W x H x 4, top row
//   first), never on the render thread.
// - FailAll (at the engine's stop and the compositor's disposal) fails what is pending and in
//   flight. ReleaseGl frees the staging buffer; call it where the buffer may be deleted.
// Threads: Request, SetAccepting, FailAll from any thread; Step and ReleaseGl on the render thread.
// All state sits under one mutex; Step holds it only for non-waiting GL calls and one copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gl/gl_texture.h"
#include "platform/gl/staging_buffer.h"
#include "render/delivery_queue.h"

namespace brenic::engine::render {

struct SnapshotResult {
  std::vector<uint8_t> Bgra;  // W x H x 4, top row first; empty on failure
  int32_t Width = 0;
  int32_t Height = 0;
  std::string Error;  // empty on success
  bool Ok() const { return Error.empty(); }
};

using SnapshotCallback = std::function<void(SnapshotResult)>;

class SnapshotQueue {
 public:
  static constexpr const char* kReplaced = "replaced by a newer request";
  static constexpr const char* kStopped = "engine stopped";

  SnapshotQueue();
  ~SnapshotQueue();
  SnapshotQueue(const SnapshotQueue&) = delete;
  SnapshotQueue& operator=(const SnapshotQueue&) = delete;

  void Request(SnapshotCallback callback);
  void SetAccepting(bool accepting);
  void Step(const platform::gl::GlTexture& program, int32_t width, int32_t height);
  void FailAll(const std::string& reason);
  void ReleaseGl();
  // Tests: runs under the lock before each readback; a throw there is a failed readback.
  void SetReadHook(std::function<void()> hook);

  int64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }
  int64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  // Stops the callback thread after running what is queued (later answers run on the caller).
  void Stop();

 private:
  struct Request_ {
    SnapshotCallback callback;
    int32_t width = 0;
    int32_t height = 0;
  };
  void Answer(SnapshotCallback callback, SnapshotResult result);
  void Fail(SnapshotCallback callback, const std::string& error);

  std::mutex mu_;
  SnapshotCallback pending_;   // guarded by mu_
  Request_ in_flight_;         // guarded by mu_; callback empty when none
  bool accepting_ = false;     // guarded by mu_
  std::unique_ptr<platform::gl::StagingBuffer> staging_;  // guarded by mu_; render thread's GL
  std::function<void()> read_hook_;  // guarded by mu_
  std::atomic<int64_t> delivered_{0};
  std::atomic<int64_t> failed_{0};
  DeliveryQueue pool_{"render-pool"};
};

}  // namespace brenic::engine::render
