/*
 * Owns a GL buffer that is mapped for reading once at construction and stays mapped until
 * destruction. CopyFrom packs a texture's pixels into it and stores a fence for that GPU work.
 * TryRead waits on the latest fence and then copies the mapped bytes out. The fence and the
 * copied_ flag are the state both sides share under mu_.
 */
#include "platform/gl/staging_buffer.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

// Any other format throws, and CopyFrom reaches this before it touches GL state.
int BytesPerPixel(GLenum format) {
  switch (format) {
    case GL_RED: return 1;
    case GL_RG: return 2;
    case GL_RGBA:
    case GL_BGRA: return 4;
    default: throw std::invalid_argument("readback format " + GlErrorName(format) + " not supported");
  }
}

// A zero size throws before any GL name exists, so nothing needs freeing. The storage call adds
// GL_CLIENT_STORAGE_BIT as a hint, but the map call takes only the read, persistent and coherent
// bits.
StagingBuffer::StagingBuffer(size_t bytes) : owner_(GlOwner::OfCurrent("glNamedBufferStorage")), size_(bytes) {
  if (bytes == 0) throw GpuError("glNamedBufferStorage failed: empty buffer");
  glCreateBuffers(1, &buffer_);
  CountGlObjectCreated();
  const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
  glNamedBufferStorage(buffer_, static_cast<GLsizeiptr>(bytes), nullptr, flags | GL_CLIENT_STORAGE_BIT);
  // Any failure after the name exists frees it before rethrowing, so a failed constructor leaves
  // no buffer behind.
  try {
    GlCheck("glNamedBufferStorage");
    mapping_ = static_cast<const uint8_t*>(glMapNamedBufferRange(buffer_, 0, static_cast<GLsizeiptr>(bytes), flags));
    GlCheck("glMapNamedBufferRange");
    if (!mapping_) throw GpuError("glMapNamedBufferRange failed: no mapping");
  } catch (...) {
    DeleteShared(owner_, GlKind::Buffer, buffer_);
    throw;
  }
}

StagingBuffer::~StagingBuffer() {
  std::lock_guard lock(mu_);
  fence_.Reset();
  // Deleting a mapped buffer unmaps it.
  DeleteShared(owner_, GlKind::Buffer, buffer_);
}

void StagingBuffer::CopyFrom(const GlTexture& texture, GLenum format, int width, int height) {
  const size_t bytes = static_cast<size_t>(BytesPerPixel(format)) * static_cast<size_t>(width) *
                       static_cast<size_t>(height);
  // Worked size: GL_RGBA at 4 × 4 needs 4 × 4 × 4 = 64 bytes, so a 16-byte buffer throws. A
  // non-positive width or height fails here whatever byte count its cast above produced.
  if (width <= 0 || height <= 0 || bytes > size_ || width > texture.Width() || height > texture.Height()) {
    throw std::invalid_argument("staging copy of " + std::to_string(width) + "x" + std::to_string(height) +
                                " does not fit");
  }
  // With a pack buffer bound, the null pointer below means offset 0 into buffer_. Unbinding
  // afterwards keeps later client-memory reads on this context from landing in the buffer.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer_);
  glGetTextureSubImage(texture.Name(), 0, 0, 0, 0, width, height, 1, format, GL_UNSIGNED_BYTE,
                       static_cast<GLsizei>(bytes), nullptr);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // The fence is made before mu_ is taken, so no GL call runs under the lock.
  GpuFence fence = GpuFence::Insert();
  std::lock_guard lock(mu_);
  fence_ = std::move(fence);  // the previous copy's sync is deleted here, on the drawing context
  copied_ = true;
}

StagingBuffer::ReadResult StagingBuffer::TryRead(void* dst, size_t row_bytes, size_t rows, uint64_t wait_ns) {
  // Dividing instead of multiplying avoids overflow: with size_ 16 and 4 rows, row_bytes 4 passes
  // and 5 throws because 5 > 16 / 4. This check comes before the copied_ check, so an oversized
  // request throws even when nothing was copied.
  if (rows != 0 && row_bytes > size_ / rows) {
    throw std::invalid_argument("staging read of " + std::to_string(rows) + " rows of " +
                                std::to_string(row_bytes) + " bytes exceeds the buffer");
  }
  // Waits under the buffer's lock: the owner never copies into a buffer it is reading, so the
  // lock only keeps the fence alive during the wait.
  std::lock_guard lock(mu_);
  if (!copied_) return ReadResult::Empty;
  if (fence_.ClientWait(wait_ns) != GpuFence::WaitResult::Signaled) return ReadResult::Busy;
  std::memcpy(dst, mapping_, row_bytes * rows);
  return ReadResult::Ok;
}

}  // namespace brenic::platform::gl
