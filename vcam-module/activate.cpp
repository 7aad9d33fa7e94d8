/*
 * Implements the activation object's reference counting, interface lookup and its single cached
 * MediaSource: ActivateObject makes the source on first use under mu_, and ShutdownObject or
 * DetachObject drop the held reference so the next ActivateObject makes a fresh one.
 */
#include "vcam-module/activate.h"

#include "vcam-module/media_source.h"
#include "vcam-module/module_counts.h"

namespace brenic::vcam::module {

Activate::Activate(StreamOptions options) : options_(std::move(options)) { ModuleCounts::ObjectCreated(); }

Activate::~Activate() {
  // Released without a shut-down: whoever activated it may still be using the source.
  if (source_) source_->Release();
  ModuleCounts::ObjectDestroyed();
}

int32_t Activate::QueryInterface(const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown || iid == kIidActivate) {
    AddRef();
    *out = static_cast<IActivate*>(this);
    return kOk;
  }
  return kNoInterface;
}

uint32_t Activate::Release() noexcept {
  // fetch_sub returns the count before the decrement, hence the minus one; acq_rel orders every
  // holder's earlier use before the delete.
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

int32_t Activate::ActivateObject(const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  std::lock_guard lock(mu_);
  if (!source_) {
    const int32_t created = MediaSource::Create(options_, &source_);
    // A negative result is handed back unchanged.
    if (created < 0) return created;
  }
  // The source stays cached even when it does not offer the asked-for interface.
  return source_->QueryInterface(iid, out);
}

int32_t Activate::ShutdownObject() noexcept {
  std::lock_guard lock(mu_);
  if (source_) {
    // Shut down first, while this reference still keeps the source alive.
    source_->Shutdown();
    source_->Release();
    source_ = nullptr;
  }
  return kOk;
}

int32_t Activate::DetachObject() noexcept {
  std::lock_guard lock(mu_);
  if (source_) {
    source_->Release();
    source_ = nullptr;
  }
  return kOk;
}

}  // namespace brenic::vcam::module
