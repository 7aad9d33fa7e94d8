// Nv12Converter: turns an RGBA8 picture (BGRA frames uploaded as GL_BGRA) of its own size into
// a luma plane (R8, width × height) and an interleaved chroma plane (RG8: R = Cb, G = Cr,
// width/2 × height/2) with the BT.709 limited-range matrix and 4:2:0 chroma filtering
// ("nv12.glsl"). Read the planes with StagingBuffer as GL_RED and GL_RG; the chroma row is
// ChromaWidth() × 2 bytes (width bytes only for even widths).
// - Constructor: any thread (plane textures made with a context of the device; the programs, one
//   pair per size, come from the device's program cache).
// - Convert: the render thread. Sets its own framebuffers, viewports and programs, blending off;
//   FBOs are made on the first call. A larger source is cropped to its top-left part; a smaller
//   one throws std::invalid_argument (its loads would be undefined). No per-call allocation.
// - Dispose: any thread.
#pragma once

#include <memory>

#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_program.h"
#include "platform/gl/gl_texture.h"
#include "render/gpu_device.h"

namespace brenic::engine::render {

class Nv12Converter {
 public:
  // Throws GpuError for sizes below 2 × 2 (no chroma plane) or above the texture limit.
  Nv12Converter(GpuDevice& device, int width, int height);
  ~Nv12Converter() { Dispose(); }
  Nv12Converter(const Nv12Converter&) = delete;
  Nv12Converter& operator=(const Nv12Converter&) = delete;

  void Convert(const platform::gl::GlTexture& source);
  const platform::gl::GlTexture& Luma() const { return luma_; }
  const platform::gl::GlTexture& Chroma() const { return chroma_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int ChromaWidth() const { return width_ / 2; }
  int ChromaHeight() const { return height_ / 2; }
  void Dispose();

 private:
  std::shared_ptr<const platform::gl::GlProgram> luma_program_;
  std::shared_ptr<const platform::gl::GlProgram> chroma_program_;
  platform::gl::GlTexture luma_;
  platform::gl::GlTexture chroma_;
  platform::gl::GlFramebuffer luma_fbo_;    // render thread
  platform::gl::GlFramebuffer chroma_fbo_;  // render thread
  int width_ = 0;
  int height_ = 0;
};

}  // namespace brenic::engine::render
