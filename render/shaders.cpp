/*
 * Fetches the compositor's fragment programs for the device and keeps the per-context uniform
 * buffer and sampler that every draw binds. The constructor requires a current context of the
 * device's share group. Each program is looked up in the device's program cache under
 * "compositor.glsl:<entry>", with a builder that links VS to that entry. Draw then fills DrawCB
 * into the buffer before binding and drawing. Matrix is a pure helper that fills DrawCB's colour
 * rows.
 */
#include "render/shaders.h"

#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_error.h"
#include "render/shader_texts.h"

namespace brenic::engine::render {

Shaders::Shaders(GpuDevice& device) {
  auto* context = platform::gl::GpuContext::Current();
  // Programs and the uniform buffer belong to the current context, so a context of another group,
  // or none at all, would give names that are invalid where they are used.
  if (!context || context->Group() != device.Device().Id()) {
    throw platform::gl::GpuError("Shaders failed: no context of the device is current on this thread");
  }
  for (int i = 0; i < kCount; ++i) {
    // The + 1 skips "VS" in kEntries, so program slot i holds the entry of Index i, for example
    // slot kNV12 gets "PSNV12".
    const char* entry = kEntries[i + 1];
    programs_[i] = device.Programs().Get(std::string("compositor.glsl:") + entry, [entry] {
      return platform::gl::GlProgram::Build("compositor.glsl", CompositorGlsl(), "", "VS", entry);
    });
  }
  sampler_ = device.Programs().Sampler();
  ubo_ = context->UniformBuffer();
}

void Shaders::Draw(GLuint program, const DrawCB& cb, GLuint t0, GLuint t1) const {
  // The buffer is filled before it is bound to binding 0, so the program reads this draw's values.
  glNamedBufferSubData(ubo_, 0, sizeof(DrawCB), &cb);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo_);
  glUseProgram(program);
  glBindTextureUnit(0, t0);
  glBindTextureUnit(1, t1);
  glBindSampler(0, sampler_);
  glBindSampler(1, sampler_);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void Shaders::SetOpaque() { glDisable(GL_BLEND); }

void Shaders::SetPremultiplied() {
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

bool Shaders::Matrix(ColorMatrix matrix, bool full_range, DrawCB& cb) {
  // Any matrix other than Bt709 takes the 0.299 / 0.114 weights.
  const double kr = matrix == ColorMatrix::Bt709 ? 0.2126 : 0.299;
  const double kb = matrix == ColorMatrix::Bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  // Limited range stretches luma 16..235 and chroma 16..240 to full range. For Bt709 limited, ys
  // is about 1.164 and the red row's Cr term is 2 × 0.7874 × 255 / 224, about 1.793.
  const double ys = full_range ? 1.0 : 255.0 / 219.0;
  const double cs = full_range ? 1.0 : 255.0 / 224.0;
  const double yo = full_range ? 0.0 : 16.0 / 255.0;
  auto set = [](float* row, double a, double b, double c) {
    row[0] = static_cast<float>(a);
    row[1] = static_cast<float>(b);
    row[2] = static_cast<float>(c);
    row[3] = 0.0f;
  };
  set(cb.r0, ys, 0.0, 2.0 * (1.0 - kr) * cs);
  set(cb.r1, ys, -2.0 * kb * (1.0 - kb) / kg * cs, -2.0 * kr * (1.0 - kr) / kg * cs);
  set(cb.r2, ys, 2.0 * (1.0 - kb) * cs, 0.0);
  set(cb.off, yo, 128.0 / 255.0, 128.0 / 255.0);
  return full_range;
}

void Shaders::Dispose() {
  for (auto& p : programs_) p.reset();
  ubo_ = 0;
  sampler_ = 0;
}

}  // namespace brenic::engine::render
