// StagingBuffer: the readback slot that outputs share (the design's staging texture + Map).
// A pixel-pack buffer with persistent, coherent read mapping, mapped once at creation.
// - CopyFrom on the drawing thread: copies a texture's pixels into the buffer (no FBO), fences
//   and flushes. Never waits; no allocation.
// - TryRead on the reader's own context: waits on the fence at most wait_ns ("still busy"
//   otherwise) and copies the bytes out. Never blocks the render thread.
// The owner serialises CopyFrom and TryRead of one buffer with its map lock and frees a buffer
// only when no read can start (a deleted buffer's mapping dangles). TryRead waits and copies under
// the buffer's own lock, which CopyFrom takes only to store its fence.
// Rows are tight: channels × width bytes per row, row 0 = top of the texture.
#pragma once

#include <epoxy/gl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/gl/gl_names.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/gpu_fence.h"

namespace brenic::platform::gl {

class StagingBuffer {
 public:
  enum class ReadResult { Ok, Busy, Empty };

  // On a thread with a current context. Throws GpuError.
  explicit StagingBuffer(size_t bytes);
  ~StagingBuffer();
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;

  // format: GL_RED (R8), GL_RG (RG8), GL_BGRA or GL_RGBA (RGBA8). Copies the top-left w × h.
  // Throws std::invalid_argument when the pixels do not fit the buffer.
  void CopyFrom(const GlTexture& texture, GLenum format, int width, int height);
  // Copies rows × row_bytes bytes into dst when the last copy completed within wait_ns.
  // Throws std::invalid_argument when rows × row_bytes exceeds the buffer.
  ReadResult TryRead(void* dst, size_t row_bytes, size_t rows, uint64_t wait_ns);

  size_t Size() const { return size_; }

 private:
  GlOwner owner_;
  GLuint buffer_ = 0;
  size_t size_ = 0;
  const uint8_t* mapping_ = nullptr;
  std::mutex mu_;
  GpuFence fence_;       // guarded by mu_; the last copy's work
  bool copied_ = false;  // guarded by mu_; false before the first copy
};

// Bytes per pixel of a readback format (GL_RED 1, GL_RG 2, GL_RGBA/GL_BGRA 4).
int BytesPerPixel(GLenum format);

}  // namespace brenic::platform::gl
