#include "platform/gl/gpu_fence.h"

#include <utility>

namespace brenic::platform::gl {

GpuFence GpuFence::Insert() {
  GpuFence fence;
  fence.owner_ = GlOwner::OfCurrent("glFenceSync");
  fence.sync_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (fence.sync_) {
    glFlush();
  } else {
    // No sync object (out of memory, lost context): finish the work instead, so the empty fence,
    // which both waits take as signalled, still tells the truth.
    glFinish();
  }
  return fence;
}

GpuFence& GpuFence::operator=(GpuFence&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::move(other.owner_);
    sync_ = std::exchange(other.sync_, nullptr);
  }
  return *this;
}

void GpuFence::GpuWait() const {
  if (sync_) glWaitSync(sync_, 0, GL_TIMEOUT_IGNORED);
}

GpuFence::WaitResult GpuFence::ClientWait(uint64_t timeout_ns) const {
  if (!sync_) return WaitResult::Signaled;
  switch (glClientWaitSync(sync_, 0, timeout_ns)) {
    case GL_ALREADY_SIGNALED:
    case GL_CONDITION_SATISFIED: return WaitResult::Signaled;
    case GL_TIMEOUT_EXPIRED: return WaitResult::Timeout;
    default: return WaitResult::Failed;
  }
}

void GpuFence::Reset() {
  if (sync_) DeleteSync(owner_, sync_);
  sync_ = nullptr;
}

}  // namespace brenic::platform::gl
