// GlTexture: an immutable-storage 2D texture with one level (a mutable texture with only level 0
// can be incomplete and sample black). Shared across the group. Created on a thread with a
// current context; destroyed on any thread (deleted there when it holds a context of the group,
// else by the loader). GL may reuse a name after a delete: never identify a texture by name.
#pragma once

#include <epoxy/gl.h>

#include "platform/gl/gl_names.h"

namespace brenic::platform::gl {

class GlTexture {
 public:
  GlTexture() = default;
  // internal_format: GL_RGBA8, GL_R8, GL_RG8, ... Throws GpuError naming glTextureStorage2D for
  // sizes outside 1..GL_MAX_TEXTURE_SIZE or a GL error.
  GlTexture(GLenum internal_format, int width, int height);
  ~GlTexture() { Reset(); }
  GlTexture(GlTexture&& other) noexcept { *this = std::move(other); }
  GlTexture& operator=(GlTexture&& other) noexcept;
  GlTexture(const GlTexture&) = delete;
  GlTexture& operator=(const GlTexture&) = delete;

  // Replaces the whole picture from tight rows (format GL_RGBA, GL_BGRA, GL_RED, GL_RG; bytes).
  // Row 0 is the top.
  void Upload(GLenum format, const void* pixels);
  void Reset();

  explicit operator bool() const { return name_ != 0; }
  GLuint Name() const { return name_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  GLenum Format() const { return format_; }

 private:
  GlOwner owner_;
  GLuint name_ = 0;
  int width_ = 0;
  int height_ = 0;
  GLenum format_ = 0;
};

}  // namespace brenic::platform::gl
