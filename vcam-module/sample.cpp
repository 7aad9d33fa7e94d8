/*
 * Sample's buffer allocation, reference counting and interface lookup: Create aligns the buffer,
 * the constructor and destructor keep the module's live-object count, and the last Release deletes
 * the object.
 */
#include "vcam-module/sample.h"

#include <cstdlib>
#include <new>

#include "vcam-module/module_counts.h"

namespace brenic::vcam::module {

Sample* Sample::Create(uint32_t length) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes round to (100 +
  // 63) / 64 * 64 = 128, and a zero length asks for 64 rather than 0.
  const std::size_t rounded = (std::size_t{length} + 63) / 64 * 64;
  auto* data = static_cast<uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
  if (!data) return nullptr;
  auto* sample = new (std::nothrow) Sample(data, length);
  if (!sample) std::free(data);
  return sample;
}

Sample::Sample(uint8_t* data, uint32_t length) : data_(data), length_(length) { ModuleCounts::ObjectCreated(); }

Sample::~Sample() {
  std::free(data_);
  ModuleCounts::ObjectDestroyed();
}

int32_t Sample::QueryInterface(const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  if (iid == kIidUnknown || iid == kIidSample) {
    AddRef();
    *out = static_cast<ISample*>(this);
    return kOk;
  }
  return kNoInterface;
}

uint32_t Sample::Release() noexcept {
  // fetch_sub returns the count before the decrement, so the count left is one less.
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace brenic::vcam::module
