/*
 * Holds one permanent input whose underlying IVideoSource can be replaced or removed at any time
 * while callers keep querying the slot. Getters copy the current source under source_mu_ and
 * forward to it. When the slot is empty they fall back to the placeholder format, the state
 * Stopped and the slot's own ring and stats. Assign, Start, Stop and Dispose serialise on mu_ and
 * track running_ and disposed_. Each replaced source goes to its own retirement thread, which
 * waits retire_ms_ or until retire_now_ fires, then stops and disposes it. FinishRetirements fires
 * that signal and joins every retirement thread.
 */
#include "capture/slot_source.h"

#include <poll.h>

#include <chrono>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/fd_wait.h"
#include "platform/base/mono_time.h"

namespace brenic::engine::capture {

namespace {

// A retirement stops a camera (up to 3 s) and disposes it; the bound only guards against a
// source that never returns, and the thread co-owns what it touches.
constexpr auto kRetireJoin = std::chrono::seconds(30);

}  // namespace

// The fallback ring has 3 slots and shares stats_; it is returned whenever no source is assigned
// or the source returns a null ring.
SlotSource::SlotSource(std::string name, VideoFormat placeholder, int64_t retire_ms)
    : name_(std::move(name)),
      placeholder_(placeholder),
      retire_ms_(retire_ms),
      stats_(std::make_shared<SourceStats>()),
      ring_(std::make_shared<FrameRing>(3, stats_)),
      retire_now_(std::make_shared<platform::CancelSource>()) {}

// Stop runs first so the assigned source stops. FinishRetirements then cuts every pending wait
// short and joins each retirement thread for at most 30 s.
SlotSource::~SlotSource() {
  Stop();
  FinishRetirements();
}

std::shared_ptr<IVideoSource> SlotSource::Current() const {
  // Copying the shared_ptr under the short lock keeps the returned source alive even if Assign
  // swaps it out right afterwards.
  std::lock_guard lock(source_mu_);
  return source_;
}

std::string SlotSource::Kind() const {
  const auto source = Current();
  std::string kind = source ? source->Kind() : std::string();
  // A source that reports an empty kind is also shown as "empty".
  return kind.empty() ? "empty" : kind;
}

VideoFormat SlotSource::Format() const {
  const auto source = Current();
  return source ? source->Format() : placeholder_;
}

SourceState SlotSource::State() const {
  const auto source = Current();
  return source ? source->State() : SourceState::Stopped;
}

std::optional<std::string> SlotSource::LastError() const {
  const auto source = Current();
  return source ? source->LastError() : std::nullopt;
}

std::shared_ptr<FrameRing> SlotSource::Ring() const {
  const auto source = Current();
  // A source without a ring also falls back to the slot's ring, so callers always get a non-null
  // ring.
  auto ring = source ? source->Ring() : nullptr;
  return ring ? ring : ring_;
}

std::shared_ptr<SourceStats> SlotSource::Stats() const {
  const auto source = Current();
  auto stats = source ? source->Stats() : nullptr;
  return stats ? stats : stats_;
}

std::optional<std::string> SlotSource::DeviceId() const {
  const auto id = device_id_.Load();
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::optional<std::string> SlotSource::DeviceName() const {
  const auto name = device_name_.Load();
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

void SlotSource::Start() {
  std::lock_guard lock(mu_);
  // Start is ignored after Dispose. Otherwise running_ is remembered, so a later Assign starts the
  // new source.
  if (disposed_) return;
  running_ = true;
  if (const auto source = Current()) source->Start();
}

void SlotSource::Stop() {
  std::lock_guard lock(mu_);
  // Stop is not gated on disposed_; it only clears running_ and stops whatever is assigned.
  running_ = false;
  if (const auto source = Current()) source->Stop();
}

void SlotSource::Assign(std::shared_ptr<IVideoSource> source, std::optional<std::string> device_id,
                        std::optional<std::string> device_name) {
  std::unique_lock lock(mu_);
  if (disposed_) {
    // The lock is released before the incoming source is disposed, so the slot lock is not held
    // during its Dispose.
    lock.unlock();
    if (source) source->Dispose();
    return;
  }
  std::shared_ptr<IVideoSource> old = Current();
  const std::optional<std::string> old_id = DeviceId();
  // Applies only when both sources exist, are different objects and both ids are present and equal
  // ignoring case, e.g. "Cam-A" and "cam-a".
  if (source && old && old != source && device_id && old_id && platform::EqualsIgnoreCase(*device_id, *old_id)) {
    // One handle streams per camera: the new source would meet a busy device for 1.5 s.
    try {
      old->Stop();
    } catch (...) {
    }
  }
  // The source is started before it is published, so a Start that throws leaves source_ and the
  // device ids unchanged.
  if (source && running_) source->Start();
  {
    std::lock_guard hold(source_mu_);
    source_ = source;
  }
  if (source) {
    // Device id and name are kept only alongside a source; an empty slot clears both.
    device_id ? device_id_.Emplace(std::move(*device_id)) : device_id_.Reset();
    device_name ? device_name_.Emplace(std::move(*device_name)) : device_name_.Reset();
  } else {
    device_id_.Reset();
    device_name_.Reset();
  }
  // Reassigning the same source object does not retire it.
  if (old && old != source) Retire(std::move(old));
}

void SlotSource::Retire(std::shared_ptr<IVideoSource> old) {
  // Finished retirements are joined here, so the list stays as short as the swaps of 1.5 s.
  std::erase_if(retiring_, [](platform::Thread& t) {
    if (t.Running()) return false;
    t.Join();
    return true;
  });
  // With retire_ms_ 1500 the deadline is now plus 1,500,000,000 ns.
  const int64_t deadline = platform::MonoNowNs() + retire_ms_ * platform::kNsPerMs;
  retiring_.emplace_back("retire-" + name_, [old = std::move(old), now = retire_now_, deadline] {
    // The wait ends at the deadline or as soon as FinishRetirements cancels retire_now_; the
    // source is stopped and disposed in either case.
    platform::WaitFd(now->Fd(), POLLIN, {}, deadline);
    try {
      old->Stop();
    } catch (...) {
    }
    try {
      old->Dispose();
    } catch (...) {
    }
  });
}

void SlotSource::FinishRetirements() {
  std::vector<platform::Thread> retiring;
  {
    std::lock_guard lock(mu_);
    // Cancel runs under mu_ before the swap, so every thread in the list wakes at once.
    retire_now_->Cancel();
    retiring.swap(retiring_);
  }
  // The joins run outside mu_, so command calls are not held up for the join bound of each thread.
  for (platform::Thread& t : retiring) t.Join(kRetireJoin);
}

void SlotSource::Dispose() {
  std::shared_ptr<IVideoSource> source;
  {
    std::lock_guard lock(mu_);
    disposed_ = true;
    running_ = false;
    // The source is captured under the lock but stopped and disposed outside it. It stays
    // assigned, so getters still forward to it.
    source = Current();
  }
  if (source) {
    source->Stop();
    source->Dispose();
  }
  FinishRetirements();
  // The fallback ring is disposed last, after every retirement has finished.
  ring_->Dispose();
}

}  // namespace brenic::engine::capture
