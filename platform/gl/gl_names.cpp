/*
 * Sends GL deletions to a thread where they are allowed and counts the objects the wrappers make.
 * DeleteShared and DeleteSync delete immediately when the current context belongs to the owner's
 * group. Otherwise they hand the work to the group's loader while it lives, and do nothing once it
 * is gone. DeleteNow is the only path here that counts a delete, so a name waiting with the loader
 * still counts as live.
 */
#include "platform/gl/gl_names.h"

#include <atomic>

#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_error.h"
#include "platform/gl/gpu_loader.h"

namespace brenic::platform::gl {

namespace {
// Relaxed atomics suffice because these are tallies read by tests and do not order other memory.
std::atomic<uint64_t> g_created{0};
std::atomic<uint64_t> g_deleted{0};
}

GlOwner GlOwner::OfCurrent(const char* call) {
  GpuContext* current = GpuContext::Current();
  if (!current) throw GpuError(std::string(call) + " failed: no GL context is current on this thread");
  return GlOwner{current->Group(), current->Loader()};
}

void DeleteNow(GlKind kind, GLuint name) {
  switch (kind) {
    case GlKind::Texture: glDeleteTextures(1, &name); break;
    case GlKind::Buffer: glDeleteBuffers(1, &name); break;
    case GlKind::Program: glDeleteProgram(name); break;
    case GlKind::Shader: glDeleteShader(name); break;
    case GlKind::Sampler: glDeleteSamplers(1, &name); break;
    case GlKind::Framebuffer: glDeleteFramebuffers(1, &name); break;
    case GlKind::VertexArray: glDeleteVertexArrays(1, &name); break;
  }
  CountGlObjectDeleted();
}

void DeleteShared(const GlOwner& owner, GlKind kind, GLuint name) {
  if (name == 0) return;
  GpuContext* current = GpuContext::Current();
  // The group id matches for any context of the group, not only the one that made the name.
  if (current && current->Group() == owner.Group) {
    DeleteNow(kind, name);
  } else if (auto loader = owner.Loader.lock()) {
    loader->DeleteLater(kind, name);
  }
}

void DeleteSync(const GlOwner& owner, GLsync sync) {
  if (!sync) return;
  GpuContext* current = GpuContext::Current();
  if (current && current->Group() == owner.Group) {
    glDeleteSync(sync);
  } else if (auto loader = owner.Loader.lock()) {
    loader->DeleteSyncLater(sync);
  }
}

void CountGlObjectCreated() { g_created.fetch_add(1, std::memory_order_relaxed); }
uint64_t GlObjectsCreated() { return g_created.load(std::memory_order_relaxed); }
void CountGlObjectDeleted() { g_deleted.fetch_add(1, std::memory_order_relaxed); }
int64_t GlObjectsLive() {
  // The unsigned difference is cast to signed: 10 created and 7 deleted gives 3.
  return static_cast<int64_t>(g_created.load(std::memory_order_relaxed) - g_deleted.load(std::memory_order_relaxed));
}

}  // namespace brenic::platform::gl
