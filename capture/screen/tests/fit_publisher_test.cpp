/*
 * Tests that FitPublisher drops a re-publish the ring cannot take. The drop is counted, no retry
 * happens before a full republish period has passed, and the later write carries the next frame
 * number and the new arrival time. The ring refuses in two ways: every slot is leased, or the next
 * slot's first buffer allocation throws.
 */
#include "capture/screen/fit_publisher.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "core/frame_lease.h"
#include "core/mono_clock.h"

namespace brenic::engine::capture::screen {
namespace {

// A FrameRing whose buffer allocation can be made to throw on demand.
class FailingAllocRing : public FrameRing {
 public:
  using FrameRing::FrameRing;
  int fail_next = 0;  // allocations still to fail

 protected:
  // Throws bad_alloc for the next fail_next calls, then allocates normally.
  uint8_t* AllocateBuffer(size_t bytes) override {
    if (fail_next > 0) {
      --fail_next;
      throw std::bad_alloc();
    }
    return FrameRing::AllocateBuffer(bytes);
  }
};

TEST(FitPublisherTest, ARepublishTheRingCannotTakeIsDroppedAndTriedAgainLater) {
  const VideoFormat format = FitPublisher::CanvasFormat(64, 36, {30, 1});
  const std::vector<uint32_t> red(size_t(64) * 36, 0x00FF0000);
  const int64_t period = MonoClock::FromMs(static_cast<double>(FitPublisher::kRepublishMs));
  for (const bool stuck_consumer : {false, true}) {
    SCOPED_TRACE(stuck_consumer ? "every slot leased" : "a slot's first allocation fails");
    auto ring = std::make_shared<FailingAllocRing>(4, nullptr);
    FitPublisher publisher(format);
    publisher.Fit(reinterpret_cast<const uint8_t*>(red.data()), 64, 36, 64 * 4);
    int64_t now = 1'000'000'000;
    ASSERT_TRUE(publisher.Publish(*ring, now));  // slot 0 has its buffer; the others have none yet
    std::vector<FrameLease> held;
    if (stuck_consumer) {
      // Leases the newest frame, then re-publishes into a fresh slot, until all 4 slots are
      // leased; this takes three republishes.
      while (true) {
        held.push_back(FrameLease::TryAcquireLatest(ring, held.empty() ? 0 : held.back().View().Seq));
        ASSERT_TRUE(held.back());
        if (held.size() == 4) break;
        now += period;
        ASSERT_TRUE(publisher.Republish(*ring, now));
      }
    } else {
      // Slot 1 has no buffer yet, so the next republish must allocate one, and that allocation
      // throws.
      ring->fail_next = 1;
    }
    const int64_t dropped = ring->Stats()->Dropped;
    const int64_t frames = publisher.FrameNumber();
    now += period;
    EXPECT_FALSE(publisher.Republish(*ring, now));
    EXPECT_EQ(ring->Stats()->Dropped, dropped + 1);
    EXPECT_FALSE(publisher.RepublishDue(now));  // not retried at once
    EXPECT_TRUE(publisher.RepublishDue(now + period));
    held.clear();
    now += period;
    EXPECT_TRUE(publisher.Republish(*ring, now));
    EXPECT_EQ(publisher.FrameNumber(), frames + 1);
    FrameLease newest = FrameLease::TryAcquireLatest(ring, 0);
    ASSERT_TRUE(newest);
    // The successful write, not the dropped one, takes the frame number that was current before
    // the drop.
    EXPECT_EQ(newest.View().SourceFrame, frames);
    EXPECT_EQ(newest.View().Arrival, now);
  }
}

}  // namespace
}  // namespace brenic::engine::capture::screen
