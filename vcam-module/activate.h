// Activate: the activation object the factory makes. It owns at most one source: made by the
// first ActivateObject, dropped by DetachObject (callers keep their references), shut down by
// ShutdownObject; a later ActivateObject makes a new one. Counted as a live object. Any thread;
// the three operations are serialised by mu_.
#pragma once

#include <atomic>
#include <mutex>

#include "vcam-module/stream_options.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

class MediaSource;

class Activate final : public IActivate {
 public:
  explicit Activate(StreamOptions options);

  int32_t QueryInterface(const Guid& iid, void** out) noexcept override;
  uint32_t AddRef() noexcept override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override;
  int32_t ActivateObject(const Guid& iid, void** out) noexcept override;
  int32_t ShutdownObject() noexcept override;
  int32_t DetachObject() noexcept override;

 private:
  ~Activate();

  std::atomic<uint32_t> refs_{1};
  StreamOptions options_;
  std::mutex mu_;
  MediaSource* source_ = nullptr;  // guarded by mu_; one reference
};

}  // namespace brenic::vcam::module
