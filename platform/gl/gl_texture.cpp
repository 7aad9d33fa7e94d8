/*
 * Creates a single-level immutable 2D texture on the current context, checking its size and GL
 * errors. Reset, move-assignment and the destructor hand the name to DeleteShared with the owner
 * recorded at creation.
 */
#include "platform/gl/gl_texture.h"

#include <utility>

#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

GlTexture::GlTexture(GLenum internal_format, int width, int height)
    : owner_(GlOwner::OfCurrent("glTextureStorage2D")) {
  // The size is checked before any GL object exists, so a bad size throws with nothing to free.
  CheckTextureSize("glTextureStorage2D", width, height);
  glCreateTextures(GL_TEXTURE_2D, 1, &name_);
  CountGlObjectCreated();
  glTextureStorage2D(name_, 1, internal_format, width, height);
  try {
    GlCheck("glTextureStorage2D");
  } catch (...) {
    // Hands the new name back before rethrowing, so a failed storage call leaks no texture name.
    Reset();
    throw;
  }
  glTextureParameteri(name_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTextureParameteri(name_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTextureParameteri(name_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTextureParameteri(name_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Size and format are stored only after storage succeeded.
  width_ = width;
  height_ = height;
  format_ = internal_format;
}

GlTexture& GlTexture::operator=(GlTexture&& other) noexcept {
  if (this != &other) {
    // Frees this texture's own name first; the source is left empty, so its destructor deletes
    // nothing.
    Reset();
    owner_ = std::move(other.owner_);
    name_ = std::exchange(other.name_, 0);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    format_ = std::exchange(other.format_, 0);
  }
  return *this;
}

void GlTexture::Upload(GLenum format, const void* pixels) {
  glTextureSubImage2D(name_, 0, 0, 0, width_, height_, format, GL_UNSIGNED_BYTE, pixels);
}

void GlTexture::Reset() {
  if (name_) DeleteShared(owner_, GlKind::Texture, name_);
  name_ = 0;
  width_ = height_ = 0;
  format_ = 0;
}

}  // namespace brenic::platform::gl
