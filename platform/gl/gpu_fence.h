// GpuFence: the one RAII sync type for handing GPU work between contexts. Insert fences and
// flushes (a fence that was never flushed may never signal on a real GPU; llvmpipe hides that),
// so call sites never open-code fences. The consumer waits on its own context: GpuWait makes
// the GPU wait without blocking the CPU, ClientWait blocks up to a bound. Sync objects are
// shared across the group; the destructor deletes on any thread (through the loader when the
// thread holds no context of the group).
#pragma once

#include <epoxy/gl.h>

#include <cstdint>

#include "platform/gl/gl_names.h"

namespace brenic::platform::gl {

class GpuFence {
 public:
  enum class WaitResult { Signaled, Timeout, Failed };

  GpuFence() = default;
  // glFenceSync + glFlush on the current context. Throws GpuError without one. When GL makes no
  // sync object it finishes instead and returns an empty fence (signalled for both waits).
  static GpuFence Insert();
  ~GpuFence() { Reset(); }
  GpuFence(GpuFence&& other) noexcept { *this = std::move(other); }
  GpuFence& operator=(GpuFence&& other) noexcept;
  GpuFence(const GpuFence&) = delete;
  GpuFence& operator=(const GpuFence&) = delete;

  explicit operator bool() const { return sync_ != nullptr; }
  // Current context: later commands wait on the GPU for the fence.
  void GpuWait() const;
  // Current context: blocks up to timeout_ns (0 = poll).
  WaitResult ClientWait(uint64_t timeout_ns) const;
  void Reset();

 private:
  GlOwner owner_;
  GLsync sync_ = nullptr;
};

}  // namespace brenic::platform::gl
