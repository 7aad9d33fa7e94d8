// Sample: one delivered NV12 picture in a 64-byte-aligned buffer, with its time, duration and
// the request token it answers (one reference held). Counted as a live object: its code is the
// module's. Built by the streaming thread, then read-only; any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "vcam-module/com_ptr.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

class Sample final : public ISample {
 public:
  // Null when the buffer cannot be had.
  static Sample* Create(uint32_t length);

  int32_t QueryInterface(const Guid& iid, void** out) noexcept override;
  uint32_t AddRef() noexcept override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override;
  const uint8_t* Data() noexcept override { return data_; }
  uint32_t Length() noexcept override { return length_; }
  int64_t Time() noexcept override { return time_; }
  int64_t Duration() noexcept override { return duration_; }
  IUnknown* Token() noexcept override { return token_.Get(); }

  uint8_t* MutableData() { return data_; }
  void Finish(int64_t time, int64_t duration, IUnknown* token) {
    time_ = time;
    duration_ = duration;
    token_ = ComPtr<IUnknown>::Share(token);
  }

 private:
  Sample(uint8_t* data, uint32_t length);
  ~Sample();

  std::atomic<uint32_t> refs_{1};
  uint8_t* data_;
  uint32_t length_;
  int64_t time_ = 0;
  int64_t duration_ = 0;
  ComPtr<IUnknown> token_;
};

}  // namespace brenic::vcam::module
