// Watches a video face's ring from a consumer thread of its own, recording the frame code of
// every new frame it leases (a reader may skip frames, as the render side does).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/tests/frame_reader.h"
#include "core/frame_ring.h"

namespace brenic::engine::media::test_media {

class RingWatcher {
 public:
  RingWatcher(std::shared_ptr<FrameRing> ring, VideoFormat format)
      : ring_(std::move(ring)), format_(format), thread_([this] { Watch(); }) {}
  ~RingWatcher() {
    stop_ = true;
    ring_->Written().Set();
    thread_.join();
  }

  // Waits until pred(codes, frames seen) holds; false when it never did within the bound.
  bool WaitFor(const std::function<bool(const std::vector<int64_t>&)>& pred,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(codes_); });
  }
  std::vector<int64_t> Codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return codes_.size();
  }

 private:
  void Watch() {
    int64_t after = 0;
    while (!stop_) {
      ring_->Written().WaitFor(std::chrono::milliseconds(50));
      FrameView view;
      while (ring_->TryAcquireLatest(after, view)) {
        after = view.Seq;
        const auto code = capture::testing_frames::ReadCode(
            std::span<const uint8_t>(view.Data, static_cast<size_t>(format_.BufferSize())), format_);
        ring_->Release(view);
        std::lock_guard lock(mu_);
        codes_.push_back(code ? static_cast<int64_t>(*code) : -1);
        cv_.notify_all();
      }
    }
  }

  const std::shared_ptr<FrameRing> ring_;
  const VideoFormat format_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> codes_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace brenic::engine::media::test_media
