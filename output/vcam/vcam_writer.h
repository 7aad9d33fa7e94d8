// VcamWriter: the engine's side of a slot's seqlock. A frame always goes to the slot that does
// not hold the newest one: Begin makes its counter odd, the planes are copied, Finish writes the
// size, makes the counter even again and, only when the copy was complete, publishes the slot
// with the engine's beat. A reader therefore finds either a whole frame or a changing counter.
// Sizes and offsets use the layout's constant slot size, never the header's field.
// Header-only; one writer (thread and process) per section.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_header.h"
#include "output/vcam/vcam_section.h"

namespace brenic::vcam {

class VcamWriter {
 public:
  // The slot for a w x h picture (both even and positive), its counter now odd; null when the
  // picture does not fit a slot (the frame is skipped).
  static std::optional<uint32_t> Begin(VcamSection& section, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width % 2 || height % 2 || Nv12Bytes(width, height) > kSlotBytes) {
      return std::nullopt;
    }
    VcamHeader& header = section.Header();
    const uint32_t target = 1 - (Shared(header.LatestSlot).load(std::memory_order_acquire) & 1);
    Shared(header.SlotSeq[target]).fetch_add(1, std::memory_order_seq_cst);
    return target;
  }

  // Size, counter even, and when complete: the slot becomes the newest, with pid and beat.
  static void Finish(VcamSection& section, uint32_t target, uint32_t width, uint32_t height, bool complete,
                     VcamBeat::Clock clock = VcamBeat::Now) {
    VcamHeader& header = section.Header();
    target &= 1;
    Shared(header.SlotWidth[target]).store(width, std::memory_order_release);
    Shared(header.SlotHeight[target]).store(height, std::memory_order_release);
    Shared(header.SlotSeq[target]).fetch_add(1, std::memory_order_seq_cst);
    if (!complete) return;
    Shared(header.LatestSlot).store(target, std::memory_order_release);
    Shared(header.ProducerPid).store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
    Shared(header.ProducerBeat).store(clock(), std::memory_order_release);
  }

  // One whole frame from two planes with their row pitches (bytes from one row to the next):
  // luma width x height, interleaved chroma width x height / 2, packed into the slot.
  static bool Write(VcamSection& section, const uint8_t* luma, std::size_t luma_pitch, const uint8_t* chroma,
                    std::size_t chroma_pitch, uint32_t width, uint32_t height,
                    VcamBeat::Clock clock = VcamBeat::Now) {
    const auto target = Begin(section, width, height);
    if (!target) return false;
    uint8_t* out = section.Slot(*target);
    for (uint32_t row = 0; row < height; ++row, out += width) std::memcpy(out, luma + row * luma_pitch, width);
    for (uint32_t row = 0; row < height / 2; ++row, out += width) {
      std::memcpy(out, chroma + row * chroma_pitch, width);
    }
    Finish(section, *target, width, height, true, clock);
    return true;
  }
};

}  // namespace brenic::vcam
