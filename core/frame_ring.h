// FrameRing: the locked ring of native frame buffers between exactly one producer thread (camera
// reader, synthetic generator, decoder, capture callback) and one consumer (the render thread or
// the input's upload thread). Neither side ever waits for the other: the producer always gets a
// buffer (overwriting the oldest unread frame when it must, counted as dropped) and the consumer
// always leases the newest finished frame (counting the ones it passed over as skipped). Finishing
// a frame also computes a sparse sample hash (frozen detection) and a sparse black test.
//
// Producer thread: BeginWrite -> fill the buffer -> EndWrite, or AbortWrite when filling failed.
// Consumer: TryAcquireLatest -> read the view -> Release, keeping the view's Seq as the next
// after_seq (or use FrameLease, which releases on scope exit). Any thread: Reserve, LatestIsBlack,
// Written, Dispose and the observers.
//
// Ownership: held by std::shared_ptr (the source, and consumers that outlive it). The ring
// co-owns its SourceStats. It owns every buffer. Dispose frees the unleased buffers at once; a
// buffer that is leased, or being written, when the ring is disposed is freed by its Release or
// by the producer's EndWrite/AbortWrite, so a late consumer never reads freed memory.
//
// Sequence numbers: every ring takes its own block of 2^32 values from a process-wide counter, so
// each later ring numbers all its frames above those of any earlier ring, and a consumer that
// moves to a newer ring with its old after_seq still accepts the new ring's first frame. Seq 0
// marks a slot without a finished frame.
//
// The ring mutex also orders the frame bytes: EndWrite publishes them, TryAcquireLatest acquires.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/frame_view.h"
#include "core/source_stats.h"
#include "core/video_format.h"
#include "platform/base/event.h"

namespace brenic::engine {

class FrameRing {
 public:
  static constexpr int32_t kMinSlots = 3;    // write + lease + ready
  static constexpr int32_t kMaxSlots = 128;  // Reserve's upper bound
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

  // Throws std::out_of_range "need >= 3 slots (write + lease + ready)" when slots < 3. A null
  // stats gives the ring statistics of its own.
  FrameRing(int32_t slots, std::shared_ptr<SourceStats> stats);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;
  // Frees every buffer. No FrameView may still be in use (a FrameLease keeps the ring alive).
  virtual ~FrameRing();

  // Resize to slots clamped to MinSlots..128 (0 returns to MinSlots). Throws
  // std::invalid_argument when the ring was built with more than 128 slots.
  void Reserve(int32_t slots);

  // Producer thread. The buffer for the next frame, at least format.BufferSize() bytes and
  // 64-byte aligned, or null when the ring is disposed (drop the frame). Throws
  // std::invalid_argument / std::out_of_range for a format that CheckSize refuses,
  // std::logic_error "BeginWrite twice without EndWrite", std::logic_error "ring has no slot (too
  // few slots)" when every slot is leased, and std::bad_alloc when the buffer cannot be allocated
  // (then call AbortWrite).
  uint8_t* BeginWrite(const VideoFormat& format);
  // Producer thread. Publishes the frame written since BeginWrite; arrival in counter ticks,
  // source_frame the producer's frame number or -1. Signals Written.
  void EndWrite(int64_t arrival, int64_t source_frame);
  // Producer thread. Gives up the frame being written; its slot stays empty, nothing is counted.
  void AbortWrite();

  // Consumer. Leases the newest frame with Seq > after_seq and Arrival <= not_after. False (and
  // an empty view) when none qualifies.
  bool TryAcquireLatest(int64_t after_seq, FrameView& view, int64_t not_after = kNoLimit);
  // Consumer. Returns a lease and empties the view; an empty or already released view is ignored.
  void Release(FrameView& view);

  // The black flag of the newest finished frame (leased included); false when there is none.
  bool LatestIsBlack() const;
  // Auto-reset; set after every finished frame. A consumer that found nothing new waits on it;
  // whoever stops that consumer may Set it to wake the wait.
  platform::Event& Written() { return written_; }

  void Dispose();

  int32_t ActiveSlots() const { return active_slots_.load(std::memory_order_relaxed); }
  int32_t MinSlots() const { return min_slots_; }
  // This ring's sequence base: its first frame is Base() + 1.
  int64_t Base() const { return base_; }
  const std::shared_ptr<SourceStats>& Stats() const { return stats_; }
  bool Disposed() const;

  // FNV-style hash of 17 rows of the first plane (row 8, then 16 rows spread from the first to
  // the last), Stride / 8 little-endian words each; 0 for null data or frames under 8 x 16.
  static uint64_t SampleHash(const uint8_t* data, const VideoFormat& format);
  // True when all 256 luma (Bgra: green) samples of a 16 x 16 grid are at or below the black
  // threshold (24 for full range or Bgra, else 36); false for null data or frames under 16 x 16.
  static bool IsBlack(const uint8_t* data, const VideoFormat& format);
  // Bytes SampleHash reads for a format.
  static int64_t SampleHashBytes(const VideoFormat& format);

 protected:
  // Allocates a 64-byte aligned buffer; throws std::bad_alloc. Overridable so tests can make an
  // allocation fail.
  virtual uint8_t* AllocateBuffer(size_t bytes);

 private:
  struct Slot {
    uint8_t* Data = nullptr;  // 64-byte aligned, owned by the ring
    int64_t Capacity = 0;     // bytes
    VideoFormat Format;
    int64_t Seq = 0;  // 0 while empty or being written
    int64_t Arrival = 0;
    int64_t SourceFrame = -1;
    bool Leased = false;
    bool Black = false;
  };

  static void FreeBuffer(uint8_t* data);
  static void FreeSlot(Slot& slot);
  // Index of the slot BeginWrite fills; counts a drop when it overwrites an unread frame.
  int32_t ChooseWriteSlot();  // mu_ held

  const int32_t min_slots_;
  const int64_t base_;
  const std::shared_ptr<SourceStats> stats_;
  platform::Event written_{false, true};

  mutable std::mutex mu_;
  std::vector<Slot> slots_;  // guarded by mu_; grows, never shrinks
  int64_t next_seq_;         // guarded by mu_
  int64_t consumed_;         // guarded by mu_; Seq of the newest lease
  uint64_t last_hash_ = 0;   // guarded by mu_
  int32_t writing_ = -1;     // guarded by mu_; written only by the producer's calls
  bool disposed_ = false;    // guarded by mu_
  std::atomic<int32_t> active_slots_;  // changed under mu_; Reserve reads it unlocked

  // The frame being written, for hashing it outside the lock in EndWrite. Producer thread only;
  // nothing else frees or moves the slot being written.
  uint8_t* write_data_ = nullptr;
  VideoFormat write_format_;
};

}  // namespace brenic::engine
