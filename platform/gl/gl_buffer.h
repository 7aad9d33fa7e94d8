// GlBuffer: a buffer object with a mutable store (glNamedBufferData), such as a pixel-unpack
// buffer refilled every frame. Shared across the group. Created on a thread with a current
// context; destroyed on any thread (deleted there when it holds a context of the group, else by
// the loader). Map and Unmap on one thread with a context of the group.
#pragma once

#include <epoxy/gl.h>

#include <cstddef>

#include "platform/gl/gl_names.h"

namespace brenic::platform::gl {

class GlBuffer {
 public:
  GlBuffer() = default;
  // usage: GL_STREAM_DRAW, ... Throws GpuError naming glNamedBufferData for an empty size or a
  // GL error (out of memory).
  GlBuffer(size_t bytes, GLenum usage);
  ~GlBuffer() { Reset(); }
  GlBuffer(GlBuffer&& other) noexcept { *this = std::move(other); }
  GlBuffer& operator=(GlBuffer&& other) noexcept;
  GlBuffer(const GlBuffer&) = delete;
  GlBuffer& operator=(const GlBuffer&) = delete;

  // Maps the whole store for writing and discards its contents: the driver gives fresh memory
  // when the GPU still reads the old one, so this never waits. Throws GpuError when GL returns
  // no mapping.
  void* MapDiscard();
  // Throws GpuError when GL reports the contents lost while mapped (they must be written again).
  void Unmap();
  void Reset();

  explicit operator bool() const { return name_ != 0; }
  GLuint Name() const { return name_; }
  size_t Size() const { return size_; }

 private:
  GlOwner owner_;
  GLuint name_ = 0;
  size_t size_ = 0;
};

}  // namespace brenic::platform::gl
