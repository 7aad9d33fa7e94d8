/*
 * Moves hand the ring and the view over and empty the source, so exactly one lease gives the frame
 * back; TryAcquireLatest keeps the ring only when a frame was leased.
 */
#include "core/frame_lease.h"

#include <utility>

namespace brenic::engine {

FrameLease::FrameLease(FrameLease&& other) noexcept
    : ring_(std::move(other.ring_)), view_(std::exchange(other.view_, FrameView{})) {}

FrameLease& FrameLease::operator=(FrameLease&& other) noexcept {
  if (this != &other) {
    // The frame held before must go back first, or its slot would stay leased for good.
    Release();
    ring_ = std::move(other.ring_);
    view_ = std::exchange(other.view_, FrameView{});
  }
  return *this;
}

FrameLease FrameLease::TryAcquireLatest(std::shared_ptr<FrameRing> ring, int64_t after_seq,
                                        int64_t not_after) {
  FrameLease lease;
  if (ring != nullptr && ring->TryAcquireLatest(after_seq, lease.view_, not_after)) {
    lease.ring_ = std::move(ring);
  }
  return lease;
}

void FrameLease::Release() {
  // An empty lease has no ring, so a second Release does nothing.
  if (ring_ != nullptr) ring_->Release(view_);
  ring_.reset();
  view_ = FrameView{};
}

}  // namespace brenic::engine
