/*
 * Wraps a framebuffer owned by one context rather than by a group. The constructor records the
 * current GpuContext as a weak owner, attaches level 0 of the texture as colour attachment 0,
 * checks completeness and keeps the texture's size for the viewport that Bind sets. Reset deletes
 * the name at once on the owner's thread and queues it on a live owner elsewhere. When the owner
 * is gone, Reset only counts the name as deleted.
 */
#include "platform/gl/gl_framebuffer.h"

#include <utility>

#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

namespace {
std::string StatusName(GLenum status) {
  switch (status) {
    case GL_FRAMEBUFFER_UNDEFINED: return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_UNSUPPORTED: return "GL_FRAMEBUFFER_UNSUPPORTED";
    // Other values, such as 0 when the status query itself failed, fall back to the GL error name.
    default: return GlErrorName(status);
  }
}
}  // namespace

GlFramebuffer::GlFramebuffer(const GlTexture& color) {
  GpuContext* current = GpuContext::Current();
  if (!current) throw GpuError("glCreateFramebuffers failed: no GL context is current on this thread");
  owner_ = current->weak_from_this();
  glCreateFramebuffers(1, &name_);
  CountGlObjectCreated();
  glNamedFramebufferTexture(name_, GL_COLOR_ATTACHMENT0, color.Name(), 0);
  const GLenum status = glCheckNamedFramebufferStatus(name_, GL_DRAW_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    // The owner is current here, so Reset deletes the name at once.
    Reset();
    throw GpuError("glCheckNamedFramebufferStatus failed: " + StatusName(status));
  }
  width_ = color.Width();
  height_ = color.Height();
}

GlFramebuffer& GlFramebuffer::operator=(GlFramebuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::move(other.owner_);
    name_ = std::exchange(other.name_, 0);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

void GlFramebuffer::Bind() const {
  // Through the weak owner, not its address: a context made after the owner died may sit at
  // the same address, and the owner's end freed this name.
  const auto owner = owner_.lock();
  if (!owner || owner.get() != GpuContext::Current()) {
    throw GpuError("glBindFramebuffer failed: framebuffer used on a context that did not make it");
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, name_);
  // The viewport follows the attachment: a 1920x1080 texture gives glViewport(0, 0, 1920, 1080).
  glViewport(0, 0, width_, height_);
}

void GlFramebuffer::Reset() {
  if (name_) {
    if (auto owner = owner_.lock()) {
      if (owner.get() == GpuContext::Current()) {
        DeleteNow(GlKind::Framebuffer, name_);
      } else {
        owner->QueueDelete(GlKind::Framebuffer, name_);
      }
    } else {
      CountGlObjectDeleted();  // owner gone: its destruction freed the name
    }
  }
  name_ = 0;
  // Dropping the weak owner leaves a reset or moved-from object fully empty.
  owner_.reset();
}

}  // namespace brenic::platform::gl
