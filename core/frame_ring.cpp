#include "core/frame_ring.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace brenic::engine {

namespace {

constexpr std::align_val_t kBufferAlign{64};
constexpr int64_t kSeqBlock = int64_t{1} << 32;

// Process-wide: each ring adds one block, so later rings number above earlier ones.
std::atomic<int64_t> g_seq_blocks{0};

void Bump(std::atomic<int64_t>& counter, int64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

int32_t CheckSlots(int32_t slots) {
  if (slots < FrameRing::kMinSlots) throw std::out_of_range("need >= 3 slots (write + lease + ready)");
  return slots;
}

}  // namespace

FrameRing::FrameRing(int32_t slots, std::shared_ptr<SourceStats> stats)
    : min_slots_(CheckSlots(slots)),
      base_(g_seq_blocks.fetch_add(kSeqBlock) + kSeqBlock),
      stats_(stats ? std::move(stats) : std::make_shared<SourceStats>()),
      next_seq_(base_ + 1),
      consumed_(base_),
      active_slots_(slots) {
  // Room for the largest Reserve up front, so resizing never reallocates under the lock.
  slots_.reserve(std::max(slots, kMaxSlots));
  slots_.resize(slots);
}

FrameRing::~FrameRing() {
  for (Slot& slot : slots_) FreeBuffer(slot.Data);
}

uint8_t* FrameRing::AllocateBuffer(size_t bytes) {
  return static_cast<uint8_t*>(::operator new(bytes, kBufferAlign));
}

void FrameRing::FreeBuffer(uint8_t* data) {
  if (data != nullptr) ::operator delete(data, kBufferAlign);
}

void FrameRing::FreeSlot(Slot& slot) {
  FreeBuffer(slot.Data);
  slot = Slot{};
}

bool FrameRing::Disposed() const {
  std::lock_guard lock(mu_);
  return disposed_;
}

void FrameRing::Reserve(int32_t slots) {
  if (min_slots_ > kMaxSlots) {
    throw std::invalid_argument("cannot reserve slots: the ring's " + std::to_string(min_slots_) +
                                " slots exceed the maximum of " + std::to_string(kMaxSlots));
  }
  const int32_t target = std::clamp(slots, min_slots_, kMaxSlots);
  if (target == ActiveSlots()) return;
  std::lock_guard lock(mu_);
  const int32_t old_count = active_slots_.load(std::memory_order_relaxed);
  if (disposed_ || target == old_count) return;
  if (static_cast<int32_t>(slots_.size()) < target) slots_.resize(target);
  if (target > old_count) {
    // Slots cut by an earlier shrink may still hold frames; they must not reappear.
    for (int32_t i = old_count; i < target; ++i) {
      if (!slots_[i].Leased && i != writing_) slots_[i].Seq = 0;
    }
  } else {
    // Leased slots are freed by Release; the slot being written is abandoned by EndWrite.
    for (int32_t i = target; i < old_count; ++i) {
      if (!slots_[i].Leased && i != writing_) FreeSlot(slots_[i]);
    }
  }
  active_slots_.store(target, std::memory_order_relaxed);
}

int32_t FrameRing::ChooseWriteSlot() {
  const int32_t active = active_slots_.load(std::memory_order_relaxed);
  int32_t passed = -1;  // smallest Seq at or below consumed_
  int32_t unread = -1;  // smallest Seq above consumed_
  for (int32_t i = 0; i < active; ++i) {
    const Slot& slot = slots_[i];
    if (slot.Leased) continue;
    if (slot.Seq == 0) return i;
    int32_t& best = slot.Seq <= consumed_ ? passed : unread;
    if (best < 0 || slot.Seq < slots_[best].Seq) best = i;
  }
  if (passed >= 0) return passed;
  if (unread >= 0) {
    Bump(stats_->Dropped);
    return unread;
  }
  throw std::logic_error("ring has no slot (too few slots)");
}

uint8_t* FrameRing::BeginWrite(const VideoFormat& format) {
  std::lock_guard lock(mu_);
  if (disposed_) return nullptr;
  if (writing_ >= 0) throw std::logic_error("BeginWrite twice without EndWrite");
  format.CheckSize();
  const int32_t index = ChooseWriteSlot();
  writing_ = index;
  Slot& slot = slots_[index];
  slot.Seq = 0;
  const int64_t size = format.BufferSize();
  // A zero-byte format still gets a real buffer: null means "disposed" to the producer.
  if (slot.Data == nullptr || slot.Capacity < size) {
    // Free first and forget, so a failing allocation leaves nothing to free twice.
    FreeBuffer(std::exchange(slot.Data, nullptr));
    slot.Capacity = 0;
    try {
      slot.Data = AllocateBuffer(static_cast<size_t>(std::max<int64_t>(size, 1)));
    } catch (...) {
      // No buffer was handed out, so no write is open: a producer that never reaches its
      // AbortWrite (its thread ended on the throw) can still write after a restart.
      writing_ = -1;
      throw;
    }
    slot.Capacity = size;
  }
  slot.Format = format;
  write_data_ = slot.Data;
  write_format_ = format;
  return slot.Data;
}

void FrameRing::EndWrite(int64_t arrival, int64_t source_frame) {
  // The slot being written belongs to this thread until it is published, so the two sparse
  // reads run outside the lock.
  const uint8_t* data = std::exchange(write_data_, nullptr);
  if (data == nullptr) {  // no BeginWrite, or its allocation failed: nothing to publish
    AbortWrite();
    return;
  }
  const uint64_t hash = SampleHash(data, write_format_);
  const bool black = IsBlack(data, write_format_);
  {
    std::lock_guard lock(mu_);
    const int32_t index = std::exchange(writing_, -1);
    if (index < 0) return;
    if (disposed_) {
      FreeSlot(slots_[index]);
      return;
    }
    if (index >= active_slots_.load(std::memory_order_relaxed)) return;  // shrunk meanwhile
    if (stats_->Received.load(std::memory_order_relaxed) > 0 && hash == last_hash_) Bump(stats_->Frozen);
    last_hash_ = hash;
    if (black) Bump(stats_->Black);
    Slot& slot = slots_[index];
    slot.Black = black;
    slot.Seq = next_seq_++;
    slot.Arrival = arrival;
    slot.SourceFrame = source_frame;
    Bump(stats_->Received);
  }
  written_.Set();
}

void FrameRing::AbortWrite() {
  write_data_ = nullptr;
  std::lock_guard lock(mu_);
  const int32_t index = std::exchange(writing_, -1);
  if (index >= 0 && disposed_) FreeSlot(slots_[index]);
}

bool FrameRing::TryAcquireLatest(int64_t after_seq, FrameView& view, int64_t not_after) {
  std::lock_guard lock(mu_);
  const int32_t active = active_slots_.load(std::memory_order_relaxed);
  int32_t best = -1;
  if (!disposed_) {
    for (int32_t i = 0; i < active; ++i) {
      const Slot& slot = slots_[i];
      // Seq 0 is an empty slot or one being written, whatever after_seq the caller passes.
      if (slot.Seq != 0 && slot.Seq > after_seq && !slot.Leased && slot.Arrival <= not_after &&
          (best < 0 || slot.Seq > slots_[best].Seq)) {
        best = i;
      }
    }
  }
  if (best < 0) {
    view = FrameView{};
    return false;
  }
  Slot& slot = slots_[best];
  const int64_t skipped = slot.Seq - std::max(consumed_, after_seq) - 1;
  if (skipped > 0) Bump(stats_->Skipped, skipped);
  slot.Leased = true;
  consumed_ = slot.Seq;
  Bump(stats_->Acquired);
  view.Data = slot.Data;
  view.Format = slot.Format;
  view.Seq = slot.Seq;
  view.Arrival = slot.Arrival;
  view.SourceFrame = slot.SourceFrame;
  view.SlotIndex = best;
  return true;
}

void FrameRing::Release(FrameView& view) {
  if (view.Data == nullptr) return;
  {
    std::lock_guard lock(mu_);
    const int32_t index = view.SlotIndex;
    if (index >= 0 && index < static_cast<int32_t>(slots_.size())) {
      Slot& slot = slots_[index];
      // A view released twice must not end another lease of the same slot.
      if (slot.Leased && slot.Data == view.Data && slot.Seq == view.Seq) {
        slot.Leased = false;
        if (disposed_ || index >= active_slots_.load(std::memory_order_relaxed)) FreeSlot(slot);
      }
    }
  }
  view = FrameView{};
}

bool FrameRing::LatestIsBlack() const {
  std::lock_guard lock(mu_);
  if (disposed_) return false;
  const int32_t active = active_slots_.load(std::memory_order_relaxed);
  int32_t newest = -1;
  for (int32_t i = 0; i < active; ++i) {
    if (slots_[i].Seq != 0 && (newest < 0 || slots_[i].Seq > slots_[newest].Seq)) newest = i;
  }
  return newest >= 0 && slots_[newest].Black;
}

void FrameRing::Dispose() {
  std::lock_guard lock(mu_);
  if (disposed_) return;
  disposed_ = true;
  for (int32_t i = 0; i < static_cast<int32_t>(slots_.size()); ++i) {
    if (!slots_[i].Leased && i != writing_) FreeSlot(slots_[i]);
  }
}

uint64_t FrameRing::SampleHash(const uint8_t* data, const VideoFormat& format) {
  if (data == nullptr || format.Width < 8 || format.Height < 16) return 0;
  const int64_t stride = format.Stride();
  const int64_t words = stride / 8;
  uint64_t h = 0x14650FB0739D0383ull;
  auto mix_row = [&](int64_t row) {
    const uint8_t* p = data + row * stride;
    for (int64_t w = 0; w < words; ++w) {
      uint64_t word;
      std::memcpy(&word, p + w * 8, sizeof word);  // rows need not be 8-byte aligned
      h = (h ^ word) * 0x100000001B3ull;
    }
  };
  mix_row(8);
  for (int64_t r = 0; r <= 15; ++r) mix_row((static_cast<int64_t>(format.Height) - 1) * r / 15);
  return h;
}

int64_t FrameRing::SampleHashBytes(const VideoFormat& format) {
  if (format.Width < 8 || format.Height < 16) return 0;
  return 17 * (format.Stride() / 8) * 8;
}

bool FrameRing::IsBlack(const uint8_t* data, const VideoFormat& format) {
  if (data == nullptr || format.Width < 16 || format.Height < 16) return false;
  const int threshold = format.FullRange || format.Pixel == PixelFormat::Bgra ? 24 : 36;
  // The first plane's bytes per pixel come from its stride; the luma (Bgra: green) byte is the
  // pixel's first in Nv12 and Yuy2, its second in Uyvy and Bgra (and any layout read as Bgra).
  const int64_t stride = format.Stride();
  const int64_t pixel_bytes = stride / format.Width;
  const int64_t luma_at = format.Pixel == PixelFormat::Nv12 || format.Pixel == PixelFormat::Yuy2 ? 0 : 1;
  for (int64_t k = 0; k < 16; ++k) {
    const int64_t y = static_cast<int64_t>(format.Height) * (2 * k + 1) / 32;
    for (int64_t j = 0; j < 16; ++j) {
      const int64_t x = static_cast<int64_t>(format.Width) * (2 * j + 1) / 32;
      if (data[y * stride + x * pixel_bytes + luma_at] > threshold) return false;
    }
  }
  return true;
}

}  // namespace brenic::engine
