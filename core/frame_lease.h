// FrameLease: an RAII lease of a FrameRing's newest frame. It co-owns the ring, so the bytes stay
// valid for the lease's whole life even when the source is disposed meanwhile, and it releases
// the frame when it ends, also when the consumer's work throws. Move-only; used by the one
// consumer thread of the ring.
#pragma once

#include <cstdint>
#include <memory>

#include "core/frame_ring.h"
#include "core/frame_view.h"

namespace brenic::engine {

class FrameLease {
 public:
  FrameLease() = default;
  FrameLease(FrameLease&& other) noexcept;
  FrameLease& operator=(FrameLease&& other) noexcept;
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  ~FrameLease() { Release(); }

  // FrameRing::TryAcquireLatest; an empty lease when nothing qualifies or ring is null.
  static FrameLease TryAcquireLatest(std::shared_ptr<FrameRing> ring, int64_t after_seq,
                                     int64_t not_after = FrameRing::kNoLimit);

  explicit operator bool() const { return view_.Data != nullptr; }
  const FrameView& View() const { return view_; }
  // Gives the frame back early; the lease is empty afterwards. Repeating it does nothing.
  void Release();

 private:
  std::shared_ptr<FrameRing> ring_;
  FrameView view_;
};

}  // namespace brenic::engine
