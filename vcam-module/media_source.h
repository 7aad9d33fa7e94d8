// MediaSource: the live camera source (IMediaSource) with its one stream. Start, Stop and
// Shutdown answer with the standard events on the source's queue and move the stream; GetEvent
// waits outside the lock. Counted as a live object. Any thread; lock order: mu_, then the stream's.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "vcam-module/event_queue.h"
#include "vcam-module/stream_options.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

class MediaStream;

class MediaSource final : public IMediaSource {
 public:
  // A new source with its stream and streaming thread; a failure is a result code, nothing half built.
  static int32_t Create(const StreamOptions& options, MediaSource** out);

  int32_t QueryInterface(const Guid& iid, void** out) noexcept override;
  uint32_t AddRef() noexcept override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override;
  int32_t GetEvent(uint32_t flags, VcamEvent* out) noexcept override;
  int32_t QueueEvent(uint32_t type, int32_t status, uint64_t value, IUnknown* object) noexcept override;
  int32_t GetCharacteristics(uint32_t* out) noexcept override;
  int32_t GetMediaTypes(VcamMediaType* types, uint32_t capacity, uint32_t* count) noexcept override;
  int32_t SetCurrentType(uint32_t index) noexcept override;
  int32_t Start(uint32_t stream_mask) noexcept override;
  int32_t Stop() noexcept override;
  int32_t Pause() noexcept override;
  int32_t Shutdown() noexcept override;

 private:
  MediaSource();
  ~MediaSource();

  std::atomic<uint32_t> refs_{1};
  std::recursive_mutex mu_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  MediaStream* stream_ = nullptr;  // one reference; set at creation
  bool shutdown_ = false;          // guarded by mu_
  bool announced_ = false;         // guarded by mu_
};

}  // namespace brenic::vcam::module
