/*
 * Implements the live camera source. Create builds the source, its one MediaStream and a shared
 * StreamCore, and starts the core before handing the source out. Control calls take mu_ and refuse
 * once shutdown_ is set. They then queue events on the source's EventQueue, forward to the
 * stream's core, or both. Shutdown sets shutdown_ under the lock, then stops the core and the
 * queue outside it. The final Release runs Shutdown, clears the stream's back pointer and drops
 * the stream reference before deleting the source.
 */
#include "vcam-module/media_source.h"

#include <algorithm>
#include <new>

#include "vcam-module/media_stream.h"
#include "vcam-module/media_types.h"
#include "vcam-module/module_counts.h"

namespace brenic::vcam::module {

MediaSource::MediaSource() { ModuleCounts::ObjectCreated(); }

MediaSource::~MediaSource() { ModuleCounts::ObjectDestroyed(); }

int32_t MediaSource::Create(const StreamOptions& options, MediaSource** out) {
  if (!out) return kPointer;
  *out = nullptr;
  try {
    auto* source = new MediaSource();
    auto core = std::make_shared<StreamCore>(options);
    source->stream_ = new MediaStream(source, core);
    // If the core fails to start, Release takes the only reference (refs_ starts at 1) to zero,
    // deleting the source and its stream reference, and *out stays null. The second Shutdown
    // inside Release returns kShutdown and does nothing.
    if (!core->Start()) {
      source->Shutdown();
      source->Release();
      return kFail;
    }
    *out = source;
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kFail;
  }
}

int32_t MediaSource::QueryInterface(const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown || iid == kIidMediaSource) {
    AddRef();
    *out = static_cast<IMediaSource*>(this);
    return kOk;
  }
  return kNoInterface;
}

uint32_t MediaSource::Release() noexcept {
  // fetch_sub returns the old count, so subtracting 1 gives the new one: 2 gives left 1. acq_rel
  // lets the thread that reaches zero see every other thread's writes before deleting.
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left != 0) return left;
  Shutdown();
  if (stream_) {
    // The stream may outlive the source if others hold references, so its back pointer is cleared
    // first. After that, GetMediaSource reports shutdown instead of handing out a deleted source.
    stream_->ForgetSource();
    stream_->Release();
  }
  delete this;
  return 0;
}

int32_t MediaSource::GetEvent(uint32_t flags, VcamEvent* out) noexcept {
  if (!out) return kPointer;
  std::shared_ptr<EventQueue> events;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return kShutdown;
    // The shared_ptr copy keeps the queue alive during Get, even if the source is released
    // meanwhile.
    events = events_;
  }
  return events->Get(flags, out);
}

int32_t MediaSource::QueueEvent(uint32_t type, int32_t status, uint64_t value, IUnknown* object) noexcept {
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  return events_->Queue(type, status, value, object);
}

int32_t MediaSource::GetCharacteristics(uint32_t* out) noexcept {
  if (!out) return kPointer;
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  *out = kCharacteristicLive;
  return kOk;
}

int32_t MediaSource::GetMediaTypes(VcamMediaType* types, uint32_t capacity, uint32_t* count) noexcept {
  // A null types with capacity 0 is allowed, as a query for the count alone.
  if (!count || (capacity > 0 && !types)) return kPointer;
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  *count = static_cast<uint32_t>(kCameraTypes.size());
  std::copy_n(kCameraTypes.begin(), std::min<std::size_t>(capacity, kCameraTypes.size()), types);
  return kOk;
}

int32_t MediaSource::SetCurrentType(uint32_t index) noexcept {
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  return stream_->Core().SetCurrentType(index);
}

int32_t MediaSource::Start(uint32_t stream_mask) noexcept {
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  if (stream_mask == 0) return kInvalidArg;
  // Only bit 0, the one stream, is acted on. A nonzero mask without it, such as 2, still queues
  // the source-started event.
  if (stream_mask & 1) {
    // The first Start announces the stream as new; later ones as updated. announced_ is set only
    // once the event is queued.
    const int32_t queued = events_->Queue(announced_ ? kEventUpdatedStream : kEventNewStream, kOk, 0,
                                          static_cast<IMediaStream*>(stream_));
    if (queued < 0) return queued;
    announced_ = true;
    const int32_t started = stream_->SetStreamState(kStreamRunning);
    if (started < 0) return started;
  }
  // A live source has no position: the start event carries 0.
  return events_->Queue(kEventSourceStarted, kOk, 0, nullptr);
}

int32_t MediaSource::Stop() noexcept {
  std::lock_guard lock(mu_);
  if (shutdown_) return kShutdown;
  // The stop event is queued even if the state change fails. That failure wins over the queue
  // result.
  const int32_t stopped = stream_->SetStreamState(kStreamStopped);
  const int32_t queued = events_->Queue(kEventSourceStopped, kOk, 0, nullptr);
  return stopped < 0 ? stopped : queued;
}

int32_t MediaSource::Pause() noexcept {
  std::lock_guard lock(mu_);
  // Pause is never supported while the source is live.
  return shutdown_ ? kShutdown : kInvalidStateTransition;
}

int32_t MediaSource::Shutdown() noexcept {
  {
    std::lock_guard lock(mu_);
    // A second call returns kShutdown, so the core and queue are shut down once.
    if (shutdown_) return kShutdown;
    shutdown_ = true;
  }
  // Outside the lock: the stream waits for its thread, which never takes the source's lock.
  if (stream_) stream_->Core().Shutdown();
  events_->Shutdown();
  return kOk;
}

}  // namespace brenic::vcam::module
