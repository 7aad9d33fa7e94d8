// MediaStream: the camera's one video stream as the ABI shows it (IMediaStream). State and the
// streaming thread live in its StreamCore; the source holds one reference and a plain back
// pointer goes the other way (cleared when the source goes). Any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "vcam-module/stream_core.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

class MediaSource;

class MediaStream final : public IMediaStream {
 public:
  MediaStream(MediaSource* source, std::shared_ptr<StreamCore> core);

  int32_t QueryInterface(const Guid& iid, void** out) noexcept override;
  uint32_t AddRef() noexcept override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override;
  int32_t GetEvent(uint32_t flags, VcamEvent* out) noexcept override;
  int32_t QueueEvent(uint32_t type, int32_t status, uint64_t value, IUnknown* object) noexcept override;
  int32_t GetMediaSource(IMediaSource** out) noexcept override;
  int32_t RequestSample(IUnknown* token) noexcept override { return core_->Request(token); }
  int32_t SetStreamState(uint32_t state) noexcept override { return core_->SetState(state); }
  int32_t GetStreamState(uint32_t* out) noexcept override;

  StreamCore& Core() { return *core_; }
  void ForgetSource();

 private:
  ~MediaStream();

  std::atomic<uint32_t> refs_{1};
  std::shared_ptr<StreamCore> core_;
  MediaSource* source_;  // guarded by core_->Mutex()
};

}  // namespace brenic::vcam::module
