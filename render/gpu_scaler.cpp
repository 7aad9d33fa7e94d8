/*
 * Builds a scaling pass of one fixed size. The constructor makes the RGBA8 output and fetches a
 * program compiled with the inverse of that size baked in. Scale then draws a four-vertex strip
 * from the source into that output through a framebuffer made on first use. Dispose drops
 * everything but leaves the sampler to the cache that owns it.
 */
#include "render/gpu_scaler.h"

#include <charconv>
#include <string>

#include "render/shader_texts.h"

namespace brenic::engine::render {

namespace {
std::string Shortest(double value) {
  char buf[32];
  // Shortest round-trip text with no locale involved; 32 bytes hold any double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}
}  // namespace

std::string ScaleShaderPrefix(int width, int height) {
  return "const vec2 INV = vec2(" + Shortest(1.0 / width) + ", " + Shortest(1.0 / height) + ");\n";
}

GpuScaler::GpuScaler(GpuDevice& device, int width, int height) : width_(width), height_(height) {
  device.RunWithContext([&] {
    output_ = platform::gl::GlTexture(GL_RGBA8, width, height);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Keyed by size, so scalers of one size share a program; a width of 4 and a height of 2 bake
    // in vec2(0.25, 0.5).
    program_ = device.Programs().Get("scale.glsl:" + size, [&] {
      return platform::gl::GlProgram::Build("scale.glsl", ScaleGlsl(), ScaleShaderPrefix(width, height), "VS", "PS");
    });
    sampler_ = device.Programs().Sampler();
  });
}

void GpuScaler::Scale(const platform::gl::GlTexture& source) {
  if (!fbo_) fbo_ = platform::gl::GlFramebuffer(output_);
  fbo_.Bind();
  glDisable(GL_BLEND);
  glUseProgram(program_->Name());
  glBindTextureUnit(0, source.Name());
  glBindSampler(0, sampler_);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindTextureUnit(0, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void GpuScaler::Dispose() {
  fbo_.Reset();
  output_.Reset();
  program_.reset();
  sampler_ = 0;
}

}  // namespace brenic::engine::render
