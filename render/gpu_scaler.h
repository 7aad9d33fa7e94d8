// GpuScaler: draws a texture stretched onto an RGBA8 target of a fixed size with bilinear
// filtering, sampled at pixel centres ("scale.glsl" with the inverse size baked in).
// - Constructor: any thread (outputs build it off the render thread); the output texture is made
//   with a context of the device (the caller's, else the loader's). The program (one per size)
//   and the linear-clamp sampler come from the device's program cache.
// - Scale: the render thread, inside an output tap under the owner's GPU lock. Sets its own
//   framebuffer, viewport and program and turns blending off: the compositor may leave
//   premultiplied blending on in the same context. The framebuffer is made on the first Scale
//   (FBOs belong to the drawing context). No per-call allocation.
// - Dispose: any thread; the texture goes to the loader, the FBO to its context's queue.
#pragma once

#include <memory>

#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_program.h"
#include "platform/gl/gl_texture.h"
#include "render/gpu_device.h"

namespace brenic::engine::render {

class GpuScaler {
 public:
  GpuScaler(GpuDevice& device, int width, int height);
  ~GpuScaler() { Dispose(); }
  GpuScaler(const GpuScaler&) = delete;
  GpuScaler& operator=(const GpuScaler&) = delete;

  // The whole source onto the whole output, no aspect correction.
  void Scale(const platform::gl::GlTexture& source);
  const platform::gl::GlTexture& Output() const { return output_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void Dispose();

 private:
  std::shared_ptr<const platform::gl::GlProgram> program_;
  GLuint sampler_ = 0;  // the group's, owned by the program cache
  platform::gl::GlTexture output_;
  platform::gl::GlFramebuffer fbo_;  // render thread
  int width_ = 0;
  int height_ = 0;
};

// "const vec2 INV = vec2(<1/width>, <1/height>);\n" with shortest round-trip, locale-free numbers.
std::string ScaleShaderPrefix(int width, int height);

}  // namespace brenic::engine::render
