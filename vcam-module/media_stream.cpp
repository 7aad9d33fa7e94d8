/*
 * Implements IMediaStream as a thin reference-counted wrapper over a shared StreamCore. The core
 * supplies the lock, the state, the shutdown flag and the event queue. Each method takes the
 * core's mutex before checking the flag, and sample requests and state changes pass straight to
 * the core. The back pointer to the source is read and cleared under that same mutex, so
 * GetMediaSource cannot race with ForgetSource.
 */
#include "vcam-module/media_stream.h"

#include "vcam-module/media_source.h"
#include "vcam-module/module_counts.h"

namespace brenic::vcam::module {

MediaStream::MediaStream(MediaSource* source, std::shared_ptr<StreamCore> core)
    : core_(std::move(core)), source_(source) {
  ModuleCounts::ObjectCreated();
}

MediaStream::~MediaStream() {
  // Shutting the core down here also stops it when the stream is the last owner.
  core_->Shutdown();
  ModuleCounts::ObjectDestroyed();
}

int32_t MediaStream::QueryInterface(const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown || iid == kIidMediaStream) {
    AddRef();
    *out = static_cast<IMediaStream*>(this);
    return kOk;
  }
  return kNoInterface;
}

uint32_t MediaStream::Release() noexcept {
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Reaching zero deletes the stream, and the destructor then shuts the core down.
  if (left == 0) delete this;
  return left;
}

int32_t MediaStream::GetEvent(uint32_t flags, VcamEvent* out) noexcept {
  if (!out) return kPointer;
  std::shared_ptr<EventQueue> events;
  {
    std::lock_guard lock(core_->Mutex());
    if (core_->IsShutdown()) return kShutdown;
    events = core_->Events();
  }
  return events->Get(flags, out);
}

int32_t MediaStream::QueueEvent(uint32_t type, int32_t status, uint64_t value, IUnknown* object) noexcept {
  std::lock_guard lock(core_->Mutex());
  if (core_->IsShutdown()) return kShutdown;
  return core_->Events()->Queue(type, status, value, object);
}

int32_t MediaStream::GetMediaSource(IMediaSource** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  std::lock_guard lock(core_->Mutex());
  // A null source_ after ForgetSource is reported the same as shutdown.
  if (core_->IsShutdown() || !source_) return kShutdown;
  // The caller receives an owned reference and must Release it.
  source_->AddRef();
  *out = source_;
  return kOk;
}

int32_t MediaStream::GetStreamState(uint32_t* out) noexcept {
  if (!out) return kPointer;
  std::lock_guard lock(core_->Mutex());
  *out = core_->State();
  return core_->IsShutdown() ? kShutdown : kOk;
}

void MediaStream::ForgetSource() {
  std::lock_guard lock(core_->Mutex());
  source_ = nullptr;
}

}  // namespace brenic::vcam::module
