/*
 * Wraps one GL buffer object whose store is sized at construction. The constructor records the
 * current context's group, then creates the name and allocates the store. On a GL error it frees
 * the name before rethrowing. Reset passes the name to DeleteShared, which deletes it at once or
 * through the group's loader.
 */
#include "platform/gl/gl_buffer.h"

#include <utility>

#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

GlBuffer::GlBuffer(size_t bytes, GLenum usage) : owner_(GlOwner::OfCurrent("glNamedBufferData")) {
  if (bytes == 0) throw GpuError("glNamedBufferData failed: empty buffer");
  glCreateBuffers(1, &name_);
  CountGlObjectCreated();
  // Null data allocates storage of the given size without filling it.
  glNamedBufferData(name_, static_cast<GLsizeiptr>(bytes), nullptr, usage);
  try {
    GlCheck("glNamedBufferData");
  } catch (...) {
    Reset();
    throw;
  }
  size_ = bytes;
}

GlBuffer& GlBuffer::operator=(GlBuffer&& other) noexcept {
  if (this != &other) {
    // Any name this held is freed first; the source keeps no name, so its destructor does nothing.
    Reset();
    owner_ = std::move(other.owner_);
    name_ = std::exchange(other.name_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void* GlBuffer::MapDiscard() {
  void* mapping = glMapNamedBufferRange(name_, 0, static_cast<GLsizeiptr>(size_),
                                        GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
  if (!mapping) {
    const GLenum error = glGetError();
    // A null mapping fails even when glGetError returns 0; the message then reads "no mapping".
    throw GpuError("glMapNamedBufferRange failed: " + (error ? GlErrorName(error) : std::string("no mapping")));
  }
  return mapping;
}

void GlBuffer::Unmap() {
  if (glUnmapNamedBuffer(name_) == GL_FALSE) {
    throw GpuError("glUnmapNamedBuffer failed: contents lost");
  }
}

void GlBuffer::Reset() {
  if (name_) DeleteShared(owner_, GlKind::Buffer, name_);  // deleting a mapped buffer unmaps it
  name_ = 0;
  size_ = 0;
}

}  // namespace brenic::platform::gl
