/*
 * Tests FrameRing one call at a time, with RingFixture acting as both producer and consumer. A
 * write is BeginWrite, fill, then EndWrite or AbortWrite. A read is TryAcquireLatest then Release,
 * and the fixture keeps the consumer's last-seen Seq in `after`. After each step the tests read
 * the shared SourceStats counters (Received, Dropped, Skipped, Acquired, Frozen), check the exact
 * protocol error messages, resize with Reserve during writes and leases, call Dispose while
 * buffers are still handed out, and use a subclass to make allocation fail. The FrameLease tests
 * check release at scope exit and that a lease keeps its ring alive.
 */
#include "core/frame_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/frame_lease.h"

namespace brenic::engine {
namespace {

constexpr VideoFormat kSmall{16, 16, PixelFormat::Nv12, {30, 1}};

// One producer and the consumer's last-seen sequence, driven step by step.
struct RingFixture {
  // stats is declared before ring, so it is built first and the ring is handed the shared counters
  // rather than an empty pointer; swapping the two members would pass the ring a null stats
  // pointer.
  explicit RingFixture(int32_t slots = 3) : ring(std::make_shared<FrameRing>(slots, stats)) {}

  // Frame n: every byte n (never black above 36, a distinct hash per n), arrival n * 1000.
  void Write(int n, const VideoFormat& format = kSmall) {
    uint8_t* data = ring->BeginWrite(format);
    // ASSERT_NE in a void helper returns from Write only, and the test keeps running.
    ASSERT_NE(data, nullptr);
    // Every byte is n (its low byte), so AllBytesAre(view, n) shows which frame a lease holds and
    // whether it was overwritten.
    std::memset(data, n, format.BufferSize());
    // The first argument is the arrival time that not_after is compared with; the second is the
    // source frame number.
    ring->EndWrite(n * 1000, n);
  }
  void WriteRange(int first, int last) {
    // Both ends are written, e.g. WriteRange(1, 5) writes five frames.
    for (int n = first; n <= last; ++n) Write(n);
  }
  // Leases the newest frame after `after` and remembers its Seq.
  FrameView Lease(int64_t not_after = FrameRing::kNoLimit) {
    FrameView view;
    // after moves only when a lease succeeds, so a failed try keeps the consumer's position.
    if (ring->TryAcquireLatest(after, view, not_after)) after = view.Seq;
    return view;
  }
  // Sequences here count up by one from Base() for each finished frame, so the n-th EndWrite of a
  // fresh ring has Seq Base() + n.
  int64_t SeqOf(int n) const { return ring->Base() + n; }

  std::shared_ptr<SourceStats> stats = std::make_shared<SourceStats>();
  std::shared_ptr<FrameRing> ring;
  // 0 lies below every Seq handed out in these tests, so the first lease may return any finished
  // frame.
  int64_t after = 0;
};

bool AllBytesAre(const FrameView& view, uint8_t value) {
  // Checks the whole BufferSize, so a single overwritten byte anywhere in a leased buffer is
  // caught.
  for (int64_t i = 0; i < view.Format.BufferSize(); ++i) {
    if (view.Data[i] != value) return false;
  }
  return true;
}

TEST(FrameRingTest, RefusesFewerThanThreeSlots) {
  for (int slots : {-1, 0, 2}) {
    try {
      FrameRing ring(slots, nullptr);
      // Reached only if the constructor returns instead of throwing for -1, 0 or 2.
      ADD_FAILURE() << slots << " slots accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "need >= 3 slots (write + lease + ready)");
    }
  }
  // Three slots is the smallest count accepted.
  EXPECT_NO_THROW(FrameRing(3, nullptr));
}

TEST(FrameRingTest, ProducerWithoutConsumerOverwritesOldestAndTheLeaseCountsEverySkip) {
  RingFixture f;
  // With 3 slots and no lease, frames 4 and 5 reuse the slots of frames 1 and 2.
  f.WriteRange(1, 5);
  EXPECT_EQ(f.stats->Dropped, 2);  // frames 1 and 2 overwritten by 4 and 5
  EXPECT_EQ(f.stats->Received, 5);
  FrameView view = f.Lease();
  ASSERT_NE(view.Data, nullptr);
  EXPECT_EQ(view.Seq, f.SeqOf(5));
  EXPECT_EQ(view.SourceFrame, 5);
  EXPECT_EQ(view.Arrival, 5000);
  EXPECT_EQ(view.Format, kSmall);
  EXPECT_TRUE(AllBytesAre(view, 5));
  // The lease jumps to frame 5, so frames 1 to 4 all count as skipped, including the two that were
  // already dropped.
  EXPECT_EQ(f.stats->Skipped, 4);
  EXPECT_EQ(f.stats->Acquired, 1);
  f.ring->Release(view);
  // Release clears the view's pointer, so a released view cannot be read by mistake.
  EXPECT_EQ(view.Data, nullptr);
  EXPECT_FALSE(f.ring->TryAcquireLatest(f.after, view)) << "nothing newer than frame 5";
}

TEST(FrameRingTest, LeasedFrameStaysUntouchedWhileNewerFramesArrive) {
  RingFixture f;
  f.WriteRange(1, 10);
  FrameView held = f.Lease();
  ASSERT_EQ(held.SourceFrame, 10);
  // Frames 1 to 10 already dropped 7 through 3 slots, so only the change is checked.
  const int64_t dropped_before = f.stats->Dropped;
  f.WriteRange(11, 13);
  EXPECT_TRUE(AllBytesAre(held, 10));
  // Two free slots for frames 11..13: 11 and 12 are passed-over candidates, 13 overwrites 11.
  EXPECT_EQ(f.stats->Dropped - dropped_before, 1);
  f.ring->Release(held);
  FrameView next = f.Lease();
  EXPECT_EQ(next.SourceFrame, 13);
  EXPECT_EQ(f.stats->Skipped, 9 + 2);  // 1..9 before the first lease, 11 and 12 since
  f.ring->Release(next);
}

TEST(FrameRingTest, IdenticalFramesCountFrozenButNeverTheRingsFirst) {
  RingFixture f;
  f.Write(7);
  EXPECT_EQ(f.stats->Frozen, 0);
  // The second identical frame has the same sample hash as the one before it.
  f.Write(7);
  EXPECT_EQ(f.stats->Frozen, 1);
  f.Write(8);
  // Frame 8 ends the run: frame 7 is compared only with the frame just before it, not with earlier
  // ones.
  f.Write(7);
  EXPECT_EQ(f.stats->Frozen, 1);
}

TEST(FrameRingTest, NotAfterHidesFramesThatArrivedLater) {
  RingFixture f;
  f.WriteRange(1, 2);  // arrivals 1000, 2000
  FrameView view;
  // 999 is below frame 1's arrival of 1000. A refused lease leaves view.Data null and adds nothing
  // to Acquired.
  EXPECT_FALSE(f.ring->TryAcquireLatest(0, view, 999));
  EXPECT_EQ(view.Data, nullptr);
  EXPECT_EQ(f.stats->Acquired, 0);
  // 1999 lets frame 1 through but not frame 2, which arrived at 2000.
  view = f.Lease(1999);
  EXPECT_EQ(view.SourceFrame, 1);
  f.ring->Release(view);
  view = f.Lease(2000);  // at the limit counts
  EXPECT_EQ(view.SourceFrame, 2);
  f.ring->Release(view);
}

TEST(FrameRingTest, ProducerProtocolErrors) {
  RingFixture f;
  ASSERT_NE(f.ring->BeginWrite(kSmall), nullptr);
  try {
    f.ring->BeginWrite(kSmall);
    ADD_FAILURE() << "second BeginWrite accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "BeginWrite twice without EndWrite");
  }
  // Closes the first write as frame 1; the refused second BeginWrite did not disturb it.
  f.ring->EndWrite(1, 1);

  // A consumer holding every slot (it should hold one) leaves the producer nothing.
  std::vector<FrameView> held;
  // Lease frame n-1, then write n: after the lease of frame 3, all three slots are leased.
  for (int n = 2; n <= 3; ++n) {
    held.push_back(f.Lease());
    f.Write(n);
  }
  held.push_back(f.Lease());
  ASSERT_EQ(f.stats->Acquired, 3);
  try {
    f.ring->BeginWrite(kSmall);
    ADD_FAILURE() << "BeginWrite found a slot";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ring has no slot (too few slots)");
  }
  for (FrameView& v : held) f.ring->Release(v);
  // If the throwing BeginWrite had left its write open, this call would throw "BeginWrite twice".
  EXPECT_NE(f.ring->BeginWrite(kSmall), nullptr) << "the refused BeginWrite left no write open";
  // Closes the write opened by the check above, so the fixture ends with no write open.
  f.ring->AbortWrite();
}

TEST(FrameRingTest, RefusedFormatLeavesNoWriteOpen) {
  RingFixture f;
  // A 40000 x 40000 Bgra frame is refused with out_of_range and a negative width with
  // invalid_argument; both are thrown before a write opens.
  EXPECT_THROW(f.ring->BeginWrite(VideoFormat{40000, 40000, PixelFormat::Bgra}), std::out_of_range);
  EXPECT_THROW(f.ring->BeginWrite(VideoFormat{-4, 4, PixelFormat::Nv12}), std::invalid_argument);
  f.Write(1);
  // Received 1 shows that neither refusal counted a frame or blocked the next write.
  EXPECT_EQ(f.stats->Received, 1);
}

TEST(FrameRingTest, AbortWriteLeavesTheSlotEmptyAndCountsNothing) {
  RingFixture f;
  f.Write(1);
  // WaitFor(0) only polls. It consumes the signal from frame 1, so the later check sees only what
  // AbortWrite does.
  ASSERT_TRUE(f.ring->Written().WaitFor(std::chrono::milliseconds(0)));
  ASSERT_NE(f.ring->BeginWrite(kSmall), nullptr);
  f.ring->AbortWrite();
  EXPECT_FALSE(f.ring->Written().WaitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(f.stats->Received, 1);
  FrameView view = f.Lease();
  // The aborted write took a different slot than finished frame 1, which can still be leased.
  EXPECT_EQ(view.SourceFrame, 1);
  f.ring->Release(view);
  f.ring->EndWrite(5, 5);  // no write open: ignored
  EXPECT_EQ(f.stats->Received, 1);
}

TEST(FrameRingTest, EmptyOrHalfWrittenSlotsAreNeverLeased) {
  RingFixture f;
  FrameView view;
  // -1 is below any Seq, so only the empty ring explains the refusal.
  EXPECT_FALSE(f.ring->TryAcquireLatest(-1, view));
  ASSERT_NE(f.ring->BeginWrite(kSmall), nullptr);
  // A slot that is still being written is not offered, even though it is the newest.
  EXPECT_FALSE(f.ring->TryAcquireLatest(-1, view));
  f.ring->AbortWrite();
  EXPECT_EQ(f.stats->Acquired, 0);
}

TEST(FrameRingTest, ZeroSizedFormatStillGetsABuffer) {
  RingFixture f;
  // Even a 0 x 0 format gets a buffer and a leasable frame.
  EXPECT_NE(f.ring->BeginWrite(VideoFormat{0, 0, PixelFormat::Nv12}), nullptr);
  f.ring->EndWrite(1, 1);
  FrameView view = f.Lease();
  EXPECT_NE(view.Data, nullptr);
  f.ring->Release(view);
}

TEST(FrameRingTest, LaterRingNumbersAboveEarlierOnesSoAConsumerCanMoveOn) {
  RingFixture old_ring;
  old_ring.WriteRange(1, 4);
  FrameView view = old_ring.Lease();
  old_ring.ring->Release(view);

  RingFixture newer;
  // Each new ring's Base is at least 2^32 above an earlier one's, so a Seq carried over from the
  // old ring is below every Seq of the new ring.
  EXPECT_GE(newer.ring->Base(), old_ring.ring->Base() + (int64_t{1} << 32));
  newer.after = old_ring.after;  // keep the last-seen sequence
  newer.Write(1);
  view = newer.Lease();
  EXPECT_EQ(view.SourceFrame, 1);
  // Only frame 1 lies after the carried Seq, so nothing is skipped.
  EXPECT_EQ(newer.stats->Skipped, 0);
  newer.ring->Release(view);
}

TEST(FrameRingTest, ReleasingTwiceDoesNotEndAnotherLease) {
  RingFixture f;
  f.Write(1);
  FrameView first = f.Lease();
  // The copy refers to the same lease, so releasing it later is a second release of a lease
  // already ended.
  FrameView copy = first;
  f.ring->Release(first);
  f.Write(2);
  f.Write(3);
  FrameView second = f.Lease();
  ASSERT_EQ(second.SourceFrame, 3);
  f.ring->Release(copy);  // stale: must not free or unlease frame 3's slot
  // Five writes through three slots would overwrite frame 3 if the stale release had ended its
  // lease.
  f.WriteRange(4, 8);
  EXPECT_TRUE(AllBytesAre(second, 3));
  f.ring->Release(second);
}

TEST(FrameRingTest, ReserveClampsToMinimumAndMaximum) {
  RingFixture f(4);
  // 200 is capped at 128.
  f.ring->Reserve(200);
  EXPECT_EQ(f.ring->ActiveSlots(), 128);
  // 0 and -5 both fall back to the 4 slots the ring was built with.
  f.ring->Reserve(0);
  EXPECT_EQ(f.ring->ActiveSlots(), 4);
  f.ring->Reserve(-5);
  EXPECT_EQ(f.ring->ActiveSlots(), 4);
  f.ring->Reserve(10);
  EXPECT_EQ(f.ring->ActiveSlots(), 10);

  FrameRing big(200, nullptr);
  // A ring built with more than 128 slots refuses Reserve.
  EXPECT_THROW(big.Reserve(4), std::invalid_argument);
}

TEST(FrameRingTest, ShrinkWhileWritingDiscardsTheFrameSilently) {
  RingFixture f(3);
  f.ring->Reserve(6);
  f.WriteRange(1, 3);  // slots 0..2
  FrameView view = f.Lease();
  // The lease and release mark frames 1 to 3 as seen.
  f.ring->Release(view);
  f.Write(4);  // slot 3
  f.Write(5);  // slot 4
  ASSERT_NE(f.ring->BeginWrite(kSmall), nullptr);  // slot 5
  // Clears the signal from frame 5, so the check below sees only what the cut write does.
  f.ring->Written().Reset();
  // Shrinks back to 3 slots, cutting slots 3 to 5 and the write open in slot 5.
  f.ring->Reserve(0);
  // EndWrite on a cut slot counts nothing and does not set Written.
  f.ring->EndWrite(6000, 6);
  EXPECT_EQ(f.stats->Received, 5);
  EXPECT_FALSE(f.ring->Written().WaitFor(std::chrono::milliseconds(0)));
  // Frames 4 and 5 were cut with their slots; frames 1..3 are passed: nothing is newer.
  EXPECT_EQ(f.Lease().Data, nullptr);
}

TEST(FrameRingTest, ShrinkWhileLeasedFreesTheSlotOnReleaseAndGrowingShowsNoStaleFrame) {
  RingFixture f(3);
  f.ring->Reserve(5);
  f.WriteRange(1, 3);       // slots 0..2
  FrameView view = f.Lease();
  ASSERT_EQ(view.SourceFrame, 3);
  f.ring->Release(view);
  f.WriteRange(4, 5);       // slots 3, 4
  view = f.Lease();         // frame 5 in slot 4
  ASSERT_EQ(view.SlotIndex, 4);
  // Shrinking cuts slot 4 while it is leased; its buffer lives on until Release.
  f.ring->Reserve(3);
  EXPECT_EQ(f.ring->ActiveSlots(), 3);
  EXPECT_TRUE(AllBytesAre(view, 5)) << "a leased slot survives the shrink";
  f.ring->Release(view);    // frees slot 4 (ASan: no leak, no later use)

  // Frame 4 sat unread in slot 3 when it was cut; it must not come back.
  f.ring->Reserve(5);
  // Resets the consumer so that any finished frame left in the ring could be leased, stale ones
  // included.
  f.after = 0;
  view = f.Lease();
  ASSERT_NE(view.Data, nullptr);
  // At most frame 3 may come back; frame 4 in the recreated slot 3 must not.
  EXPECT_LE(view.SourceFrame, 3);
  f.ring->Release(view);
  f.Write(6);
  view = f.Lease();
  EXPECT_EQ(view.SourceFrame, 6);
  f.ring->Release(view);
}

TEST(FrameRingTest, DisposeWhileLeasedKeepsTheLeaseReadableUntilRelease) {
  RingFixture f;
  f.WriteRange(1, 2);
  FrameView view = f.Lease();
  f.ring->Dispose();
  // The ring is disposed, but the leased buffer is kept until its Release.
  EXPECT_TRUE(f.ring->Disposed());
  EXPECT_TRUE(AllBytesAre(view, 2));  // ASan: not freed
  // After Dispose, BeginWrite returns null rather than throwing.
  EXPECT_EQ(f.ring->BeginWrite(kSmall), nullptr);
  FrameView none;
  EXPECT_FALSE(f.ring->TryAcquireLatest(0, none));
  EXPECT_FALSE(f.ring->LatestIsBlack());
  f.ring->Release(view);  // frees the buffer now
  f.ring->Dispose();      // once only
}

TEST(FrameRingTest, DisposeDuringAWriteLeavesTheBufferToTheProducer) {
  RingFixture f;
  uint8_t* data = f.ring->BeginWrite(kSmall);
  ASSERT_NE(data, nullptr);
  f.ring->Dispose();
  // The open write's buffer stays valid after Dispose until the producer ends it.
  std::memset(data, 1, kSmall.BufferSize());  // ASan: still the producer's
  f.ring->EndWrite(1, 1);
  // EndWrite on a disposed ring counts no frame.
  EXPECT_EQ(f.stats->Received, 0);
}

// Lets a test make AllocateBuffer throw bad_alloc on demand; otherwise it uses the base allocator.
class FailingAllocRing : public FrameRing {
 public:
  using FrameRing::FrameRing;
  bool fail = false;

 protected:
  uint8_t* AllocateBuffer(size_t bytes) override {
    if (fail) throw std::bad_alloc();
    return FrameRing::AllocateBuffer(bytes);
  }
};

TEST(FrameRingTest, FailedAllocationThenAbortThenDisposeFreesOnce) {
  auto ring = std::make_shared<FailingAllocRing>(3, nullptr);
  const VideoFormat big{64, 64, PixelFormat::Bgra};
  // Three small frames fill every slot, so the big write needs a new buffer in a slot that already
  // has one.
  for (int n = 0; n < 3; ++n) {  // fill every slot with a small buffer
    ASSERT_NE(ring->BeginWrite(kSmall), nullptr);
    ring->EndWrite(n, n);
  }
  ring->fail = true;
  EXPECT_THROW(ring->BeginWrite(big), std::bad_alloc);  // the old buffer is already freed
  // Under AddressSanitizer, a second free of the old buffer by AbortWrite, the next BeginWrite or
  // Dispose would be reported.
  ring->AbortWrite();
  ring->fail = false;
  uint8_t* data = ring->BeginWrite(big);
  ASSERT_NE(data, nullptr);
  std::memset(data, 0, big.BufferSize());
  ring->EndWrite(9, 9);
  ring->Dispose();
}

TEST(FrameRingTest, EndWriteAfterFailedAllocationOpensNoFrame) {
  auto ring = std::make_shared<FailingAllocRing>(3, nullptr);
  ring->fail = true;
  EXPECT_THROW(ring->BeginWrite(kSmall), std::bad_alloc);
  // EndWrite after a failed BeginWrite creates no frame, and the next BeginWrite succeeds.
  ring->EndWrite(1, 1);  // a producer that forgot AbortWrite
  EXPECT_EQ(ring->Stats()->Received, 0);
  ring->fail = false;
  EXPECT_NE(ring->BeginWrite(kSmall), nullptr);
  ring->AbortWrite();
}

TEST(FrameRingTest, FailedAllocationLeavesNoWriteOpen) {
  // A producer whose thread ends on the throw never calls AbortWrite; its restart must write.
  auto ring = std::make_shared<FailingAllocRing>(3, nullptr);
  ring->fail = true;
  EXPECT_THROW(ring->BeginWrite(kSmall), std::bad_alloc);
  ring->fail = false;
  // Succeeds without AbortWrite, so the throw itself closed the write.
  ASSERT_NE(ring->BeginWrite(kSmall), nullptr);
  ring->EndWrite(1, 1);
  EXPECT_EQ(ring->Stats()->Received, 1);
}

TEST(FrameRingTest, WrittenIsSetByEachFinishedFrameAndAutoResets) {
  RingFixture f;
  EXPECT_FALSE(f.ring->Written().WaitFor(std::chrono::milliseconds(0)));
  f.Write(1);
  // Each EndWrite sets the event, and one successful wait clears it again.
  EXPECT_TRUE(f.ring->Written().WaitFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(f.ring->Written().WaitFor(std::chrono::milliseconds(0)));
}

TEST(FrameLeaseTest, ReleasesOnScopeExitAndKeepsTheRingAlive) {
  RingFixture f;
  f.Write(1);
  // The lease holds a reference to the ring, so the ring outlives its last outside owner.
  FrameLease lease = FrameLease::TryAcquireLatest(f.ring, 0);
  ASSERT_TRUE(lease);
  std::weak_ptr<FrameRing> weak = f.ring;
  f.ring->Dispose();
  f.ring.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_TRUE(AllBytesAre(lease.View(), 1));
  // Release ends the lease and drops the ring reference, so the weak pointer expires.
  lease.Release();
  EXPECT_FALSE(lease);
  EXPECT_TRUE(weak.expired());
}

TEST(FrameLeaseTest, AThrowingConsumerStillReleases) {
  RingFixture f;
  f.Write(1);
  try {
    FrameLease lease = FrameLease::TryAcquireLatest(f.ring, 0);
    ASSERT_TRUE(lease);
    // After the move only `moved` owns the lease. Its destructor releases it while the exception
    // unwinds.
    FrameLease moved = std::move(lease);
    EXPECT_FALSE(lease);
    throw std::runtime_error("upload failed");
  } catch (const std::runtime_error&) {
  }
  // With the lease back, three more frames may use all three slots.
  f.WriteRange(2, 4);
  f.WriteRange(5, 7);
  // A null ring gives an empty lease instead of throwing.
  EXPECT_FALSE(FrameLease::TryAcquireLatest(nullptr, 0));
  // SeqOf(7) is the newest frame, so there is nothing newer to lease.
  EXPECT_FALSE(FrameLease::TryAcquireLatest(f.ring, f.SeqOf(7)));
}

}  // namespace
}  // namespace brenic::engine
