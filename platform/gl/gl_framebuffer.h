// GlFramebuffer: a framebuffer with one colour attachment. FBOs belong to the context that made
// them (Mesa shares their names across the group anyway, other drivers do not), so Bind checks
// that the calling thread holds the owner context and throws GpuError otherwise. Destroyed on
// the owner's thread it is deleted at once; elsewhere its name goes to the owner's delete queue.
#pragma once

#include <epoxy/gl.h>

#include <memory>

#include "platform/gl/gl_texture.h"

namespace brenic::platform::gl {

class GpuContext;

class GlFramebuffer {
 public:
  GlFramebuffer() = default;
  // On the owner context. Throws GpuError naming glCheckNamedFramebufferStatus when incomplete.
  explicit GlFramebuffer(const GlTexture& color);
  ~GlFramebuffer() { Reset(); }
  GlFramebuffer(GlFramebuffer&& other) noexcept { *this = std::move(other); }
  GlFramebuffer& operator=(GlFramebuffer&& other) noexcept;
  GlFramebuffer(const GlFramebuffer&) = delete;
  GlFramebuffer& operator=(const GlFramebuffer&) = delete;

  // Binds as draw framebuffer and sets the viewport to the attachment's size.
  void Bind() const;
  void Reset();
  explicit operator bool() const { return name_ != 0; }
  GLuint Name() const { return name_; }

 private:
  std::weak_ptr<GpuContext> owner_;
  GLuint name_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace brenic::platform::gl
