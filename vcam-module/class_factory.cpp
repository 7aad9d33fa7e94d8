/*
 * Answers only IUnknown and IClassFactory without counting references, and turns each
 * CreateInstance into a new Activate whose only surviving reference is the caller's.
 */
#include "vcam-module/class_factory.h"

#include <new>

#include "vcam-module/activate.h"
#include "vcam-module/com_ptr.h"
#include "vcam-module/module_counts.h"

namespace brenic::vcam::module {

int32_t ClassFactory::QueryInterface(const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown || iid == kIidClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    return kOk;
  }
  return kNoInterface;
}

int32_t ClassFactory::CreateInstance(IUnknown* outer, const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  if (outer) return kNoAggregation;
  try {
    // The creation reference goes with the holder: an object not handed out is gone at once.
    ComPtr<Activate> created(new Activate(options_));
    // Activate's QueryInterface adds the caller's reference before the holder drops the creation
    // one; for an unknown iid the count reaches zero and the object is deleted.
    return created->QueryInterface(iid, out);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kFail;
  }
}

int32_t ClassFactory::LockServer(int32_t lock) noexcept {
  // Any nonzero value locks; zero unlocks.
  ModuleCounts::Lock(lock != 0);
  return kOk;
}

}  // namespace brenic::vcam::module
