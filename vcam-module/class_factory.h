// ClassFactory: the one static factory of the camera class. Not reference counted (AddRef
// answers 2, Release 1). CreateInstance makes an Activate with the options given at construction.
// Any thread.
#pragma once

#include "vcam-module/stream_options.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(StreamOptions options) : options_(std::move(options)) {}

  int32_t QueryInterface(const Guid& iid, void** out) noexcept override;
  uint32_t AddRef() noexcept override { return 2; }
  uint32_t Release() noexcept override { return 1; }
  int32_t CreateInstance(IUnknown* outer, const Guid& iid, void** out) noexcept override;
  int32_t LockServer(int32_t lock) noexcept override;

 private:
  StreamOptions options_;
};

}  // namespace brenic::vcam::module
