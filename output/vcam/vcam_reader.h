// VcamReader: the camera module's side of the seqlock. Up to four tries, each re-reading which
// slot is newest: the newest slot on tries 0 and 2, the other on 1 and 3. A slot whose counter is
// odd is being written: next try. Its size must be the stream's: a mismatch on try 0 moves on to
// the older slot, on any later try ends the read. A copy counts only when the counter is the same
// before and after it. No try waits, so a busy writer costs the reader a placeholder at worst.
// Header-only; any number of readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_header.h"
#include "output/vcam/vcam_section.h"

namespace brenic::vcam {

enum class VcamReadStatus {
  Frame,    // out holds a whole w x h picture
  Stale,    // no valid header or no fresh producer beat: show the placeholder
  NoFrame,  // no slot held a whole picture of this size: show the placeholder
};

class VcamReader {
 public:
  // How a read went, for tests and statistics.
  struct Trace {
    int Tries = 0;              // tries made
    uint32_t Slots[4] = {};     // the slot of each try
  };

  // Copies the newest whole w x h picture (w x h x 3 / 2 bytes) into out.
  static VcamReadStatus Read(VcamSection& section, uint32_t width, uint32_t height, uint8_t* out,
                             VcamBeat::Clock clock = VcamBeat::Now, Trace* trace = nullptr) {
    VcamHeader& header = section.Header();
    if (Shared(header.Magic).load(std::memory_order_acquire) != kMagic) return VcamReadStatus::Stale;
    if (!VcamBeat::ProducerFresh(header, clock)) return VcamReadStatus::Stale;
    const uint64_t bytes = Nv12Bytes(width, height);
    if (bytes == 0 || bytes > kSlotBytes) return VcamReadStatus::NoFrame;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const uint32_t newest = Shared(header.LatestSlot).load(std::memory_order_acquire) & 1;
      const uint32_t slot = attempt % 2 == 0 ? newest : 1 - newest;
      if (trace) {
        trace->Slots[attempt] = slot;
        trace->Tries = attempt + 1;
      }
      const uint64_t seq = Shared(header.SlotSeq[slot]).load(std::memory_order_acquire);
      if (seq & 1) continue;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (Shared(header.SlotWidth[slot]).load(std::memory_order_acquire) != width ||
          Shared(header.SlotHeight[slot]).load(std::memory_order_acquire) != height) {
        if (attempt == 0) continue;
        return VcamReadStatus::NoFrame;
      }
      std::memcpy(out, section.Slot(slot), bytes);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (Shared(header.SlotSeq[slot]).load(std::memory_order_acquire) == seq) return VcamReadStatus::Frame;
    }
    return VcamReadStatus::NoFrame;
  }
};

}  // namespace brenic::vcam
