// VcamHeader: the byte layout of the virtual camera's shared memory, agreed byte for byte between
// the engine (the producer, which writes frames) and the camera module (the consumer, which
// creates the object and reads them) in another process. A 4096-byte header, then two NV12 slots
// of 3,110,400 bytes (one 1920x1080 picture each), luma then interleaved chroma, row stride =
// width, no padding. Little-endian; heartbeats are CLOCK_MONOTONIC nanoseconds (0 = never).
//
// Header-only and libc-only: the camera module includes it without linking anything of the
// engine. Fields that both processes touch go through Shared() (lock-free std::atomic_ref, which
// is address-free and so works across processes); the slot bytes are plain copies guarded by the
// slot's sequence counter (a seqlock).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brenic::vcam {

inline constexpr std::size_t kHeaderBytes = 4096;
// One 1920x1080 NV12 picture. Used as the slot size from the moment a section is accepted: the
// header's own field is only checked, never trusted for an offset or a copy size.
inline constexpr uint32_t kSlotBytes = 3'110'400;
inline constexpr std::size_t kSectionBytes = kHeaderBytes + 2 * std::size_t{kSlotBytes};  // 6,224,896
inline constexpr uint32_t kMagic = 0x4D52544B;  // "KTRM" in memory order
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kCameraFps = 30;
inline constexpr int32_t kMaxWidth = 1920;
inline constexpr int32_t kMaxHeight = 1080;

struct VcamHeader {
  uint32_t Magic;            // written last by the initialising module
  uint32_t Version;
  uint32_t SlotBytes;
  uint32_t RequestedWidth;   // module: the picture size and rate the camera streams
  uint32_t RequestedHeight;
  uint32_t RequestedFps;
  int64_t ConsumerBeat;      // module's last sign of life
  int64_t ProducerBeat;      // engine's last complete frame
  uint32_t LatestSlot;       // engine: the slot with the newest complete frame (bit 0)
  uint32_t ProducerPid;      // engine: informational only
  uint64_t SlotSeq[2];       // engine: odd while the slot is being written
  uint32_t SlotWidth[2];
  uint32_t SlotHeight[2];
  uint8_t Reserved[4016];
};

static_assert(std::endian::native == std::endian::little, "the layout is little-endian");
static_assert(sizeof(VcamHeader) == kHeaderBytes);
static_assert(offsetof(VcamHeader, Magic) == 0);
static_assert(offsetof(VcamHeader, Version) == 4);
static_assert(offsetof(VcamHeader, SlotBytes) == 8);
static_assert(offsetof(VcamHeader, RequestedWidth) == 12);
static_assert(offsetof(VcamHeader, RequestedHeight) == 16);
static_assert(offsetof(VcamHeader, RequestedFps) == 20);
static_assert(offsetof(VcamHeader, ConsumerBeat) == 24);
static_assert(offsetof(VcamHeader, ProducerBeat) == 32);
static_assert(offsetof(VcamHeader, LatestSlot) == 40);
static_assert(offsetof(VcamHeader, ProducerPid) == 44);
static_assert(offsetof(VcamHeader, SlotSeq) == 48);
static_assert(offsetof(VcamHeader, SlotWidth) == 64);
static_assert(offsetof(VcamHeader, SlotHeight) == 72);
static_assert(offsetof(VcamHeader, Reserved) == 80);
static_assert(kSectionBytes == 6'224'896);

// Atomic access to one shared field of a mapped header.
template <typename T>
std::atomic_ref<T> Shared(T& field) {
  static_assert(std::atomic_ref<T>::is_always_lock_free, "cross-process atomics must be lock-free");
  return std::atomic_ref<T>(field);
}

// The per-user object name: "/BrenicLiveVCam-" and the decimal user id.
inline std::string VcamSectionName(uid_t uid) { return "/BrenicLiveVCam-" + std::to_string(uid); }

// Magic, version and slot size as this layout has them.
inline bool VcamHeaderValid(VcamHeader& header) {
  return Shared(header.Magic).load(std::memory_order_acquire) == kMagic &&
         Shared(header.Version).load(std::memory_order_relaxed) == kVersion &&
         Shared(header.SlotBytes).load(std::memory_order_relaxed) == kSlotBytes;
}

// NV12 bytes of a w x h picture, in 64 bits.
inline uint64_t Nv12Bytes(uint64_t width, uint64_t height) { return width * height * 3 / 2; }

}  // namespace brenic::vcam
